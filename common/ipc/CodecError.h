#pragma once
// The error the message codec raises for text that is not a message of the archive layout
// (truncated, malformed, unknown class, wrong version, trailing data) and for a payload it
// cannot write. Callers of the codec catch it; the receiving loops log it and drop the text.
#include <stdexcept>
#include <string>

class CMessageCodecError : public std::runtime_error {
public:
    explicit CMessageCodecError(const std::string& what) : std::runtime_error(what) {}
};
