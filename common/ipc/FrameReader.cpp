/*
 * Splits pipe input into frames. ReadFrame reads a 4-byte count message, validates it with
 * DecodeFrameCount, then reads exactly one body message of that length; EncodeFrameCount produces
 * those 4 bytes on the sending side. Results come back as FrameRead values rather than exceptions,
 * keeping a failed read (an error code) apart from broken framing (a text).
 */
#include "common/ipc/FrameReader.h"

namespace {

// The result code a source returns when a message is longer than the buffer it was given.
constexpr uint32_t kErrorMoreData = 234;

FrameRead Failed(uint32_t error)
{
    FrameRead r;
    r.status = FrameRead::Status::ReadFailed;
    r.error = error;
    return r;
}

FrameRead Fault(std::string what)
{
    FrameRead r;
    r.status = FrameRead::Status::Fault;
    r.fault = std::move(what);
    return r;
}

} // namespace

bool DecodeFrameCount(const unsigned char* data, uint32_t size, uint32_t& count, std::string& fault)
{
    if (size != 4) {
        fault = "count message of " + std::to_string(size) + " bytes";
        return false;
    }
    // Little-endian: bytes 00 00 02 00 give 0x20000, which is 131072, exactly kMaxFrameLength, and
    // is accepted.
    count = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
            static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (count > kMaxFrameLength) {
        fault = "count " + std::to_string(count) + " above the bound of " + std::to_string(kMaxFrameLength);
        return false;
    }
    return true;
}

void EncodeFrameCount(uint32_t count, unsigned char out[4])
{
    // Low byte first, the inverse of DecodeFrameCount.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(count >> (8 * i));
}

FrameRead ReadFrame(IPipeMessageSource& source, std::string& body)
{
    body.clear();
    // A longer count message comes back as more data, never as a cut-off one that decodes.
    unsigned char countBytes[4];
    uint32_t got = 0;
    uint32_t rc = source.ReadPipeMessage(countBytes, 4, got);
    if (rc == kErrorMoreData)
        return Fault("count message longer than 4 bytes");
    if (rc != 0)
        return Failed(rc);
    uint32_t count = 0;
    std::string fault;
    if (!DecodeFrameCount(countBytes, got, count, fault))
        return Fault(fault);
    // A count of 0 reads no body message and reports Message with an empty body.
    if (count == 0)
        return {};
    // The buffer is sized only after the count has passed the bound, so at most kMaxFrameLength
    // bytes are allocated.
    body.resize(count);
    rc = source.ReadPipeMessage(body.data(), count, got);
    if (rc == kErrorMoreData) {
        // Every failure path clears the body, so a caller never sees a partial frame.
        body.clear();
        return Fault("body longer than its count of " + std::to_string(count));
    }
    if (rc != 0) {
        body.clear();
        return Failed(rc);
    }
    if (got != count) {
        body.clear();
        return Fault("body of " + std::to_string(got) + " bytes for a count of " + std::to_string(count));
    }
    return {};
}
