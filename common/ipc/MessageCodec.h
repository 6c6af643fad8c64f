#pragma once
// The one codec both programs use to turn a message into the archive text that travels on the
// pipe and back. Stateless; safe from any thread.
//
// Text layout: header "22 serialization::archive 15"; the envelope's class information, its
// type and the payload pointer (class id -1 for none, else the payload's fixed class id, its
// class information and object id, then the payload). See ArchiveFormat.h for the fixed ids.
#include "common/ipc/CodecError.h"
#include "common/ipc/MessageBase.h"

#include <cstddef>
#include <string>

class CMessageCodec {
public:
    // The archive text of one message, without a trailing newline. Throws CMessageCodecError
    // for a payload of a class the archive does not know, or a settings tree too deep to read
    // back.
    static std::string Serialize(const CMessageBase& message);

    // A fresh message from received text, which may end with NUL bytes and whitespace but
    // nothing else. Throws CMessageCodecError for anything that is not a complete message.
    static CMessageBase Deserialize(const char* data, size_t size);
    static CMessageBase Deserialize(const std::string& text)
    {
        return Deserialize(text.data(), text.size());
    }
};
