#pragma once
// One probe's cycle, kept apart from clocks and threads: a restart, the interval, retry and
// timeout timers held as deadlines, checks tagged with the time they were launched, and the
// settings read at the moment a timer is armed. The caller hands in "now" with every event and
// arms its real timers from Deadline(); tests drive it with a manual clock.
//
// Not thread-safe: a probe makes every call from its one strand.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

enum class ProbeTimer { Interval = 0, Retry = 1, Timeout = 2 };

class CProbeCycle {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // A silent cloud or a storm of restarts must not pile up sockets or block every worker.
    static constexpr std::size_t kMaxOutstanding = 4;
    static constexpr std::chrono::seconds kRetryPeriod{1};
    // An interval of 0 would run checks back to back.
    static constexpr std::chrono::seconds kMinInterval{1};

    struct Hooks {
        std::function<unsigned()> intervalSeconds; // read when the interval timer is armed
        std::function<unsigned()> timeoutSeconds;  // read when the timeout timer is armed and when checks age
        std::function<bool()> mayBegin;            // a cycle begins only when this says so (empty: always)
        std::function<void()> clear;               // sets the probe's value to its bad value
        std::function<void(uint64_t id, TimePoint tag)> launch; // starts one check
        std::function<void(uint64_t id)> cancel;   // asks an outstanding check to end early
        std::function<void(std::size_t outstanding)> skipped; // a retry tick launched nothing
    };

    explicit CProbeCycle(Hooks hooks, TimePoint now);

    // A new cycle at once: older checks become stale, the interval timer expires now.
    void Restart(TimePoint now);
    // A timer reached its deadline. Ignored when it was cancelled or re-armed meanwhile, so the
    // caller may hand in a late expiry.
    void Fire(ProbeTimer timer, TimePoint now);
    // Whether a check launched at `tag` belongs to an earlier cycle.
    bool IsStale(TimePoint tag) const { return tag < cycleStart_; }
    // A check launched at `tag` ended. On success the caller sets the value first; a success
    // ends the cycle's retries even when stale, but only a fresh one moves the cycle start.
    // After Stop both only forget the check.
    void Succeeded(uint64_t id, TimePoint tag, TimePoint now);
    void Failed(uint64_t id);
    // Ends the cycle for good: timers cleared, every outstanding check cancelled.
    void Stop();

    std::optional<TimePoint> Deadline(ProbeTimer timer) const { return deadline_[Index(timer)]; }
    // Changes whenever the timer's deadline is set or cleared: the caller re-arms on a change.
    uint64_t Generation(ProbeTimer timer) const { return generation_[Index(timer)]; }
    std::size_t Outstanding() const { return outstanding_.size(); }
    TimePoint CycleStart() const { return cycleStart_; }

private:
    struct Check {
        TimePoint tag;
        bool cancelled = false;
    };

    static std::size_t Index(ProbeTimer t) { return static_cast<std::size_t>(t); }
    void Set(ProbeTimer timer, std::optional<TimePoint> deadline);
    void CancelAged(TimePoint now);
    std::chrono::seconds Timeout() const;

    Hooks hooks_;
    TimePoint cycleStart_;
    std::optional<TimePoint> deadline_[3];
    uint64_t generation_[3] = {0, 0, 0};
    std::map<uint64_t, Check> outstanding_;
    uint64_t nextId_ = 1;
    bool stopped_ = false;
};
