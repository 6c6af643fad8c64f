#include "platform/WaitClock.h"

#include <chrono>
#include <thread>

namespace zarv::platform {

namespace {

class CSteadyWaitClock : public IWaitClock {
public:
    uint64_t NowMs() override
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void SleepMs(uint32_t ms) override
    {
        if (ms == 0)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

} // namespace

std::shared_ptr<IWaitClock> SteadyWaitClock()
{
    static const auto clock = std::make_shared<CSteadyWaitClock>();
    return clock;
}

} // namespace zarv::platform
