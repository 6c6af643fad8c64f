/*
 * Milliseconds from the steady clock, which never goes back, and a real sleep; only differences
 * between NowMs values mean anything.
 */
#include "platform/linux/WaitClock.h"

#include <chrono>
#include <thread>

namespace zarv::platform {

uint64_t CSteadyWaitClock::NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void CSteadyWaitClock::SleepMs(uint32_t ms)
{
    // Zero only yields the thread.
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace zarv::platform
