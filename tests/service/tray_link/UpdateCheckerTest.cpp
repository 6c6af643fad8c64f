/*
 * Drives CUpdateChecker with a manual clock and a recording messenger. Advance moves the clock and
 * then Flush waits until the checker has acted on it, so every check sees settled results.
 * Requests reads what was sent under the messenger's lock and insists that each payload decodes as
 * MSG_CHECK_UPDATE. The schedule under test is a first request 5 minutes after Start and then one
 * every 120 minutes, each sent to whichever session holds the console at that moment.
 */
#include "service/tray_link/UpdateChecker.h"

#include "common/ipc/MessageCodec.h"
#include "support/ManualCheckerClock.h"
#include "support/TrayLinkFakes.h"

#include <gtest/gtest.h>

using namespace zarv::test;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Lets a test move the console to another session; the id is atomic because the checker may read
// it while the test writes it.
class ConsoleSessions : public FakeSessions {
public:
    uint32_t ConsoleSessionId() override { return console; }
    std::atomic<uint32_t> console{1};
};

struct Checker {
    std::shared_ptr<RecordingTrayMessenger> trays = std::make_shared<RecordingTrayMessenger>();
    std::shared_ptr<ConsoleSessions> sessions = std::make_shared<ConsoleSessions>();
    std::shared_ptr<ManualCheckerClock> clock = std::make_shared<ManualCheckerClock>();
    std::shared_ptr<CUpdateChecker> checker = std::make_shared<CUpdateChecker>(trays, sessions, clock);

    // Moves the time and waits until the checker has looked at it.
    void Advance(std::chrono::nanoseconds span)
    {
        clock->Advance(span);
        EXPECT_TRUE(checker->Flush());
    }
    // The sessions the requests went to; every one must be MSG_CHECK_UPDATE.
    std::vector<uint32_t> Requests()
    {
        std::lock_guard<std::mutex> g(trays->lock);
        std::vector<uint32_t> out;
        for (const auto& [session, text] : trays->sent) {
            EXPECT_EQ(CMessageCodec::Deserialize(text).type, MSG_CHECK_UPDATE);
            out.push_back(session);
        }
        return out;
    }
};

} // namespace

TEST(UpdateCheckerTest, FirstRequestAfterFiveMinutesThenEveryTwoHoursUntilStop)
{
    Checker c;
    c.checker->Start();
    EXPECT_TRUE(c.checker->Flush());
    // At 4:59 nothing goes out; the extra second lands exactly on 5:00.
    c.Advance(minutes(5) - seconds(1));
    EXPECT_TRUE(c.Requests().empty()) << "nothing before 5 minutes";
    c.Advance(seconds(1));
    EXPECT_EQ(c.Requests(), (std::vector<uint32_t>{1})) << "one request at 5 minutes, to the console session";

    c.sessions->console = 7; // another user took the console
    // 5 + 119 minutes puts the clock at 2:04, one minute short of the second request, which is due
    // at 2:05 and goes to the new console session 7.
    c.Advance(minutes(119));
    EXPECT_EQ(c.Requests().size(), 1u);
    c.Advance(minutes(1));
    EXPECT_EQ(c.Requests(), (std::vector<uint32_t>{1, 7}));
    c.Advance(minutes(120));
    EXPECT_EQ(c.Requests(), (std::vector<uint32_t>{1, 7, 7}));

    c.checker->Stop();
    c.checker->Join();
    // The clock is moved without Flush because the checker has already been joined.
    c.clock->Advance(minutes(600));
    EXPECT_EQ(c.Requests().size(), 3u) << "none after stop";
}

TEST(UpdateCheckerTest, NothingGoesOutWithoutStartOrConsoleAndTheNextIsStillArmed)
{
    {
        Checker c; // never started
        // A checker that was never started sends nothing, even after ten hours.
        c.Advance(minutes(600));
        EXPECT_TRUE(c.Requests().empty());
    }
    {
        Checker c;
        // With no console session at 5:00 the request is dropped, but the next one is still
        // scheduled for 2:05 and goes to session 2.
        c.sessions->console = zarv::platform::kNoSession;
        c.checker->Start();
        EXPECT_TRUE(c.checker->Flush());
        c.Advance(minutes(5));
        EXPECT_TRUE(c.Requests().empty()) << "no console session: dropped";
        c.sessions->console = 2;
        c.Advance(minutes(120));
        EXPECT_EQ(c.Requests(), (std::vector<uint32_t>{2})) << "rescheduled all the same";
    }
}

TEST(UpdateCheckerTest, RunsOnTheRealClockToo)
{
    // Armed and stopped on the steady clock: the stop does not wait for the 5 minutes.
    auto trays = std::make_shared<RecordingTrayMessenger>();
    // No clock is passed, so the checker runs on the steady clock. Stop must wake it well before
    // the 5-minute wait, and calling Stop twice must still let Join return.
    auto checker = std::make_shared<CUpdateChecker>(trays, std::make_shared<ConsoleSessions>());
    checker->Start();
    ASSERT_TRUE(checker->Flush());
    checker->Stop();
    checker->Stop();
    checker->Join();
    std::lock_guard<std::mutex> g(trays->lock);
    EXPECT_TRUE(trays->sent.empty());
}
