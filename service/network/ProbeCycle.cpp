/*
 * Runs one probe's cycle as deadlines for three timers. Restart arms the interval timer for now.
 * When the interval fires it arms retry at once and the timeout after the configured seconds. Each
 * retry tick launches a check, unless four are outstanding, and re-arms itself a second later. A
 * success clears retry and timeout and arms the next interval, while a timeout fire clears the
 * probe's value. Every Set bumps that timer's generation so the caller can see a change. After
 * Stop, events only forget checks.
 */
#include "service/network/ProbeCycle.h"

#include <algorithm>

CProbeCycle::CProbeCycle(Hooks hooks, TimePoint now) : hooks_(std::move(hooks)), cycleStart_(now) {}

void CProbeCycle::Set(ProbeTimer timer, std::optional<TimePoint> deadline)
{
    deadline_[Index(timer)] = deadline;
    // Bumped on every Set, even a clear or the same deadline, so any Set counts as a change for
    // the caller.
    ++generation_[Index(timer)];
}

std::chrono::seconds CProbeCycle::Timeout() const
{
    // A missing hook gives a zero timeout: the timeout deadline equals its arming time and every
    // check ages at the next retry tick.
    return std::chrono::seconds(hooks_.timeoutSeconds ? hooks_.timeoutSeconds() : 0);
}

void CProbeCycle::Restart(TimePoint now)
{
    if (stopped_)
        return;
    // Checks tagged before this moment become stale, since IsStale compares tag < cycleStart_.
    cycleStart_ = now;
    Set(ProbeTimer::Retry, std::nullopt);
    Set(ProbeTimer::Timeout, std::nullopt);
    Set(ProbeTimer::Interval, now);
}

void CProbeCycle::Fire(ProbeTimer timer, TimePoint now)
{
    // Only whether a deadline is set is checked, not whether it has passed.
    if (stopped_ || !deadline_[Index(timer)])
        return;
    // Cleared first so each arming fires once; only Retry re-arms itself below.
    Set(timer, std::nullopt);
    switch (timer) {
    case ProbeTimer::Interval:
        // Stale checks are made but no timer is armed, so nothing happens until the next Restart.
        if (hooks_.mayBegin && !hooks_.mayBegin()) {
            hooks_.clear();
            cycleStart_ = now;
            return;
        }
        Set(ProbeTimer::Retry, now);
        // The timeout is read now, e.g. 10 s at T gives a deadline of T+10 s.
        Set(ProbeTimer::Timeout, now + Timeout());
        return;
    case ProbeTimer::Retry:
        CancelAged(now);
        // Cancelled checks keep their slot until Succeeded or Failed erases them.
        if (outstanding_.size() >= kMaxOutstanding) {
            if (hooks_.skipped)
                hooks_.skipped(outstanding_.size());
        } else {
            const uint64_t id = nextId_++;
            outstanding_[id] = Check{now};
            hooks_.launch(id, now);
        }
        // launch may have stopped the cycle from inside a synchronous callback
        if (!stopped_)
            Set(ProbeTimer::Retry, now + kRetryPeriod);
        return;
    // Retry stays armed, so checks keep launching after the value is cleared.
    case ProbeTimer::Timeout:
        hooks_.clear();
        cycleStart_ = now;
        return;
    }
}

// A check that has run longer than the timeout can no longer change this cycle's outcome and
// only holds a socket (or, for a blocking check, nothing can be done but wait for it).
void CProbeCycle::CancelAged(TimePoint now)
{
    const auto limit = Timeout();
    for (auto& [id, check] : outstanding_) {
        // Each check is cancelled once, e.g. launched at T with a 10 s timeout, at the first tick
        // at or after T+10 s.
        if (!check.cancelled && now - check.tag >= limit) {
            check.cancelled = true;
            if (hooks_.cancel)
                hooks_.cancel(id);
        }
    }
}

void CProbeCycle::Succeeded(uint64_t id, TimePoint tag, TimePoint now)
{
    outstanding_.erase(id);
    if (stopped_)
        return;
    Set(ProbeTimer::Retry, std::nullopt);
    // A fresh success moves the start to now, making every other outstanding check stale.
    if (!IsStale(tag))
        cycleStart_ = now;
    Set(ProbeTimer::Timeout, std::nullopt);
    const unsigned seconds = hooks_.intervalSeconds ? hooks_.intervalSeconds() : 0;
    // A missing hook or 0 gives now+1 s; 30 gives now+30 s.
    Set(ProbeTimer::Interval, now + std::max<std::chrono::seconds>(std::chrono::seconds(seconds), kMinInterval));
}

void CProbeCycle::Failed(uint64_t id)
{
    // Timers are untouched: retries go on until a success or the timeout.
    outstanding_.erase(id);
}

void CProbeCycle::Stop()
{
    if (stopped_)
        return;
    // Set first so later Restart and Fire return at once and Succeeded only forgets the check.
    stopped_ = true;
    for (ProbeTimer t : {ProbeTimer::Interval, ProbeTimer::Retry, ProbeTimer::Timeout})
        Set(t, std::nullopt);
    for (auto& [id, check] : outstanding_) {
        if (!check.cancelled) {
            check.cancelled = true;
            if (hooks_.cancel)
                hooks_.cancel(id);
        }
    }
}
