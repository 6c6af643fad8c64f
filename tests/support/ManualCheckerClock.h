#pragma once
// The update checker's clock in the tests: time moves only by Advance, and each move is
// reported to the checker. Safe from any thread.
#include "service/tray_link/UpdateChecker.h"

#include <mutex>

namespace zarv::test {

class ManualCheckerClock : public IUpdateCheckerClock {
public:
    TimePoint Now() override
    {
        std::lock_guard<std::mutex> g(lock_);
        return now_;
    }
    void OnJump(std::function<void()> jumped) override
    {
        std::lock_guard<std::mutex> g(lock_);
        jumped_ = std::move(jumped);
    }
    void Advance(std::chrono::nanoseconds span)
    {
        std::function<void()> jumped;
        {
            std::lock_guard<std::mutex> g(lock_);
            now_ += span;
            jumped = jumped_;
        }
        if (jumped)
            jumped();
    }

private:
    std::mutex lock_; // guards now_ and jumped_
    TimePoint now_ = TimePoint(std::chrono::hours(1000));
    std::function<void()> jumped_;
};

} // namespace zarv::test
