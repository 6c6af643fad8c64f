#pragma once
// Token reader of the message archive. The bytes come from another process and are not
// trusted: every count is checked against the bytes that remain before anything is allocated,
// and every failure raises CMessageCodecError. One reader per received text; not shared
// between threads.
#include "common/ipc/ArchiveFormat.h"
#include "common/ipc/CodecError.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CArchiveReader {
public:
    // Reads and checks the header (signature and archive version).
    CArchiveReader(const char* data, size_t size);

    // A decimal token within [low, high].
    int64_t ReadInt(int64_t low, int64_t high, const char* what);
    bool ReadBool(const char* what);
    // The two class information tokens, which must be exactly the expected ones.
    void ExpectClassInfo(zarv::archive::ClassInfo expected, const char* what);
    void ExpectObjectId(uint32_t expected, const char* what);
    // An element count; each element takes at least `minBytesEach` bytes of the text, so a
    // count that the remaining bytes cannot hold is refused before any element is read.
    size_t ReadCount(size_t minBytesEach, const char* what);
    std::string ReadNarrow(const char* what);
    std::wstring ReadWide(const char* what);
    // Nothing but whitespace and NUL bytes (the pipe framing's terminator) may follow.
    void Finish();

    [[noreturn]] void Fail(const std::string& why) const;

private:
    // Skips the one separator after a string's count and takes `bytes` bytes.
    const char* TakeCounted(size_t bytes, const char* what);

    const char* const data;
    const size_t size;
    size_t pos = 0;
};
