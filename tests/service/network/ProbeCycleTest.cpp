// The probe cycle on a manual clock: which checks go out when, what a result or a timeout does,
// the outstanding limit and the interval floor.
#include "service/network/ProbeCycle.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using TimePoint = CProbeCycle::TimePoint;

// The hooks record every launch, cancel, skip and clear; the interval is 5 s and the timeout 10 s
// unless a test changes them.
class ProbeCycleTest : public ::testing::Test {
protected:
    struct Launch {
        uint64_t id;
        TimePoint tag;
    };

    zarv::test::ManualClock clock;
    const TimePoint t0 = clock.Now();
    unsigned interval = 5;
    unsigned timeout = 10;
    bool up = true;
    bool gateUp = false; // whether mayBegin is hooked (the IP probe) at all
    bool value = false;  // the probe's value as the shell keeps it
    int changes = 0;
    int clears = 0;
    std::vector<Launch> launched;
    std::vector<uint64_t> cancelled;
    std::vector<std::size_t> skipped;
    // Declared after the fields its hooks read. The lambdas capture this and read those fields at
    // call time, so a test may change interval, up or gateUp later.
    CProbeCycle cycle{Hooks(), clock.Now()};

    CProbeCycle::Hooks Hooks()
    {
        CProbeCycle::Hooks h;
        h.intervalSeconds = [this] { return interval; };
        h.timeoutSeconds = [this] { return timeout; };
        // Without gateUp every cycle may begin; with it, beginning follows up.
        h.mayBegin = [this] { return !gateUp || up; };
        // Counts the clear and drops the value, which counts as a change only if the value was
        // true.
        h.clear = [this] {
            ++clears;
            Set(false);
        };
        h.launch = [this](uint64_t id, TimePoint tag) { launched.push_back({id, tag}); };
        h.cancel = [this](uint64_t id) { cancelled.push_back(id); };
        h.skipped = [this](std::size_t n) { skipped.push_back(n); };
        return h;
    }

    void Set(bool v)
    {
        if (v != value) {
            value = v;
            ++changes;
        }
    }
    void Run(std::chrono::nanoseconds span) { zarv::test::Advance(cycle, clock, span); }
    // The value is set before the cycle hears of the success, which carries the launch's own id
    // and tag and the current time.
    void Succeed(std::size_t i)
    {
        Set(true);
        cycle.Succeeded(launched.at(i).id, launched.at(i).tag, clock.Now());
    }
    void FailAll()
    {
        for (const auto& l : launched)
            cycle.Failed(l.id);
    }
    std::vector<TimePoint> Tags() const
    {
        std::vector<TimePoint> tags;
        for (const auto& l : launched)
            tags.push_back(l.tag);
        return tags;
    }
};

TEST_F(ProbeCycleTest, FirstCheckGoesOutAtOnceAndASuccessWaitsTheInterval)
{
    cycle.Restart(clock.Now());
    Run(0s);
    ASSERT_EQ(Tags(), std::vector<TimePoint>{t0});
    Run(200ms);
    Succeed(0);
    EXPECT_TRUE(value);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(cycle.Deadline(ProbeTimer::Retry));
    EXPECT_FALSE(cycle.Deadline(ProbeTimer::Timeout));
    // At 5100 ms nothing new has gone out; the success at 200 ms plus the 5 s interval puts the
    // next launch at 5200 ms.
    Run(4900ms);
    EXPECT_EQ(launched.size(), 1u);
    Run(100ms);
    // The next cycle begins an interval after the success.
    EXPECT_EQ(Tags(), (std::vector<TimePoint>{t0, t0 + 5200ms}));
    EXPECT_EQ(clears, 0);
}

TEST_F(ProbeCycleTest, UnansweredChecksRepeatEverySecondAndTheTimeoutClearsOnce)
{
    cycle.Restart(clock.Now());
    for (int i = 0; i < 25; ++i) {
        Run(1s);
        FailAll();
    }
    // One launch at t0 plus one per 1 s retry tick, each failed at once, gives 26; the timeout at
    // 10 s clears only once.
    ASSERT_EQ(launched.size(), 26u);
    for (std::size_t i = 0; i < launched.size(); ++i)
        EXPECT_EQ(launched[i].tag, t0 + std::chrono::seconds(i));
    EXPECT_EQ(clears, 1) << "one timeout per cycle";
    EXPECT_EQ(changes, 0) << "it was disconnected already";
}

TEST_F(ProbeCycleTest, LossAfterAConnectedPeriodIsReportedWhenTheTimeoutExpires)
{
    cycle.Restart(clock.Now());
    Run(0s);
    Succeed(0);
    Run(5s + 9s);
    FailAll();
    EXPECT_TRUE(value) << "9 s into the second cycle";
    Run(1s);
    FailAll();
    EXPECT_FALSE(value);
    EXPECT_EQ(changes, 2);
    // The timeout at t0 + 15 s drops the value and starts a new cycle there, so changes counts the
    // rise and the fall.
    EXPECT_EQ(cycle.CycleStart(), t0 + 15s);
}

TEST_F(ProbeCycleTest, ACheckFromBeforeARestartFailsWithoutEffectAndSucceedsAsIfFresh)
{
    cycle.Restart(clock.Now());
    Run(500ms);
    cycle.Restart(clock.Now());
    const TimePoint restart = clock.Now();
    // The restart at 500 ms makes the first check stale. Its failure changes nothing, and Run(0s)
    // launches a fresh check with a retry armed.
    EXPECT_TRUE(cycle.IsStale(launched[0].tag));
    cycle.Failed(launched[0].id);
    Run(0s);
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_TRUE(cycle.Deadline(ProbeTimer::Retry));

    Run(300ms);
    Succeed(0); // the stale one, answering late
    EXPECT_TRUE(value);
    EXPECT_EQ(cycle.CycleStart(), restart) << "a stale success does not move the cycle start";
    EXPECT_FALSE(cycle.Deadline(ProbeTimer::Retry));
    // The late success cancels the retry and arms the interval 5 s from now.
    EXPECT_EQ(cycle.Deadline(ProbeTimer::Interval), clock.Now() + 5s);
}

TEST_F(ProbeCycleTest, IntervalIsReadAtEachArmingAndNeverBelowOneSecond)
{
    struct Case {
        unsigned seconds;
        std::chrono::seconds wait;
    };
    // The interval is read each time it is armed: 0 is raised to 1 s, and 7 and 3 are used as
    // given.
    for (const Case c : {Case{0, 1s}, Case{7, 7s}, Case{3, 3s}}) {
        SCOPED_TRACE(c.seconds);
        cycle.Restart(clock.Now());
        Run(0s);
        interval = c.seconds;
        const TimePoint at = clock.Now();
        Succeed(launched.size() - 1);
        EXPECT_EQ(cycle.Deadline(ProbeTimer::Interval), at + c.wait);
    }
}

TEST_F(ProbeCycleTest, AtMostFourChecksAreOutstandingAndAgedOnesAreCancelled)
{
    cycle.Restart(clock.Now());
    // Launches at 0, 1, 2 and 3 s fill the limit of four; the six ticks from 4 to 9 s each report
    // 4 outstanding and launch nothing.
    Run(9s);
    EXPECT_EQ(launched.size(), 4u);
    EXPECT_EQ(skipped, std::vector<std::size_t>(6, 4u)) << "ticks at the limit launch nothing";
    EXPECT_TRUE(cancelled.empty());

    Run(1s); // the check from t0 is now as old as the timeout
    EXPECT_EQ(cancelled, std::vector<uint64_t>{launched[0].id});
    EXPECT_EQ(launched.size(), 4u) << "a cancelled check holds its place until it ends";
    // Room opens only once the cancelled check reports its end. The launch at t0 + 11 s is the
    // fifth, and by then the t0 + 1 s check is 10 s old.
    cycle.Failed(launched[0].id);
    Run(1s);
    ASSERT_EQ(launched.size(), 5u);
    EXPECT_EQ(launched[4].tag, t0 + 11s);
    EXPECT_EQ(cancelled.size(), 2u) << "the check from t0 + 1 s aged too";
}

TEST_F(ProbeCycleTest, StopCancelsEveryCheckAndArmsNothingAfterwards)
{
    cycle.Restart(clock.Now());
    Run(2s);
    ASSERT_EQ(launched.size(), 3u);
    cycle.Stop();
    // Stop cancels all three outstanding checks and clears every deadline.
    EXPECT_EQ(cancelled.size(), 3u);
    for (ProbeTimer t : {ProbeTimer::Interval, ProbeTimer::Retry, ProbeTimer::Timeout})
        EXPECT_FALSE(cycle.Deadline(t));
    // A success after Stop arms no interval, and a Restart after Stop launches nothing in 60 s;
    // the outstanding count falls from 3 to 2 as one check ends.
    Succeed(2);
    cycle.Restart(clock.Now());
    Run(60s);
    EXPECT_EQ(launched.size(), 3u);
    EXPECT_EQ(cycle.Outstanding(), 2u);
    EXPECT_FALSE(cycle.Deadline(ProbeTimer::Interval));
}

TEST_F(ProbeCycleTest, ACycleThatMayNotBeginClearsTheValueAndLaunchesNothing)
{
    gateUp = true;
    cycle.Restart(clock.Now());
    Run(0s);
    Succeed(0);
    up = false;
    // With the gate down, the restart clears the value once, launches no check and arms no timer.
    cycle.Restart(clock.Now());
    Run(30s);
    EXPECT_FALSE(value);
    EXPECT_EQ(launched.size(), 1u);
    EXPECT_EQ(clears, 1);
    for (ProbeTimer t : {ProbeTimer::Interval, ProbeTimer::Retry, ProbeTimer::Timeout})
        EXPECT_FALSE(cycle.Deadline(t));
}

} // namespace
