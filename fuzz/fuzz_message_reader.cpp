// The message reader on arbitrary bytes: anything but a complete message must end in
// CMessageCodecError (no crash, hang or other exception). What does decode must survive the
// writer, and writing is canonical: encode(decode(encode(m))) == encode(m).
#include "common/config/Logging.h"
#include "common/ipc/MessageCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Settings payloads log their destruction at debug severity; that is noise here.
    static const bool quiet = (zarv::log::SetLogFilter(false), true);
    (void)quiet;

    CMessageBase message;
    try {
        message = CMessageCodec::Deserialize(reinterpret_cast<const char*>(data), size);
    } catch (const CMessageCodecError&) {
        return 0;
    }

    const std::string once = CMessageCodec::Serialize(message);
    std::string twice;
    try {
        twice = CMessageCodec::Serialize(CMessageCodec::Deserialize(once));
    } catch (const CMessageCodecError& e) {
        std::fprintf(stderr, "written text does not read back: %s\n", e.what());
        std::abort();
    }
    if (once != twice) {
        std::fprintf(stderr, "writing is not canonical\n");
        std::abort();
    }
    return 0;
}
