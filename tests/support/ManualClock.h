#pragma once
// A clock that moves only when a test says so, and a driver that fires a probe cycle's timers
// in deadline order as the clock passes them.
#include "service/network/ProbeCycle.h"

#include <chrono>
#include <optional>

namespace zarv::test {

class ManualClock {
public:
    using TimePoint = CProbeCycle::TimePoint;

    // An arbitrary start well away from the clock's epoch.
    TimePoint Now() const { return now_; }
    void Set(TimePoint t) { now_ = t; }

private:
    TimePoint now_ = TimePoint(std::chrono::hours(1000));
};

// Moves `clock` forward by `span`, firing every timer of `cycle` that falls due on the way at
// its deadline (the earliest first; a timer armed at a passed deadline fires at once).
inline void Advance(CProbeCycle& cycle, ManualClock& clock, std::chrono::nanoseconds span)
{
    const auto until = clock.Now() + span;
    for (;;) {
        std::optional<ProbeTimer> next;
        for (ProbeTimer t : {ProbeTimer::Interval, ProbeTimer::Retry, ProbeTimer::Timeout}) {
            const auto d = cycle.Deadline(t);
            if (d && *d <= until && (!next || *d < *cycle.Deadline(*next)))
                next = t;
        }
        if (!next)
            break;
        clock.Set(std::max(clock.Now(), *cycle.Deadline(*next)));
        cycle.Fire(*next, clock.Now());
    }
    clock.Set(until);
}

} // namespace zarv::test
