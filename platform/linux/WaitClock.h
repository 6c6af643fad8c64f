#pragma once
// The steady clock and a real sleep. Safe from any thread.
#include "platform/WaitClock.h"

namespace zarv::platform {

class CSteadyWaitClock : public IWaitClock {
public:
    uint64_t NowMs() override;
    void SleepMs(uint32_t ms) override;
};

} // namespace zarv::platform
