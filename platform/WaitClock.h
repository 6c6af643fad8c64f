#pragma once
// Monotonic time and sleeping for code that waits on something outside the process, so that a
// test can hand in a clock whose sleeps only move its time forward.
#include <cstdint>
#include <memory>

namespace zarv::platform {

class IWaitClock {
public:
    virtual ~IWaitClock() = default;
    virtual uint64_t NowMs() = 0;              // milliseconds on a monotonic clock
    virtual void SleepMs(uint32_t ms) = 0;     // blocks the calling thread
};

} // namespace zarv::platform
