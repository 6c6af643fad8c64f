#pragma once
// The one frame reader of both programs. A frame is two pipe messages: a count of exactly
// 4 bytes, little-endian, then exactly that many bytes of body (the message text and its NUL).
// A count of 0 is an empty frame with no body message. Anything else is a framing fault:
// a count message of another size, a count above kMaxFrameLength, a body of another length.
// Nothing is allocated before the count has passed the bound.
//
// Pure apart from its source; the caller's thread does the reading.
#include <cstdint>
#include <string>

// The largest count a writer may send and a reader accepts: text and NUL in one pipe message.
constexpr uint32_t kMaxFrameLength = 128 * 1024;

// Where frames come from: one pipe message per call, with a Windows error code as result
// (0 success, 234 the message was longer than `size`, anything else a failed read).
class IPipeMessageSource {
public:
    virtual ~IPipeMessageSource() = default;
    virtual uint32_t ReadPipeMessage(void* buffer, uint32_t size, uint32_t& got) = 0;
};

struct FrameRead {
    enum class Status {
        Message,    // `body` holds the frame's N bytes; empty for a count of 0
        ReadFailed, // a read failed with `error` (the peer gone, the stop event, ...)
        Fault,      // the bytes broke the framing; `fault` says how
    };
    Status status = Status::Message;
    uint32_t error = 0;
    std::string fault;
};

// The count of a count message; false with the reason when it is not one.
bool DecodeFrameCount(const unsigned char* data, uint32_t size, uint32_t& count, std::string& fault);

// The 4 count bytes of a message text (N = length + 1).
void EncodeFrameCount(uint32_t count, unsigned char out[4]);

// Reads one frame from `source` into `body`.
FrameRead ReadFrame(IPipeMessageSource& source, std::string& body);
