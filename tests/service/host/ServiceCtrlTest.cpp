/*
 * Drives CServiceCtrl, the client that starts, stops and queries a registered service. It runs
 * against a FakeServiceManager whose FakeService returns scripted statuses before and after each
 * control, and a FakeWaitClock that records each sleep instead of waiting. Each test checks the
 * return value, the sleeps, how often start and stop were called, and the exact log records. The
 * sleeps show the waiting rules. Start polls at ServiceWaitInterval of the wait hint and gives up
 * once a whole hint passes with no rise in the check point. After a stop control, the hint is
 * slept as given and the wait ends past thirty seconds.
 */
#include "service/host/ServiceCtrl.h"

#include "support/FakeServiceManager.h"
#include "support/LogRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zarv::platform;
using namespace zarv::test;
using zarv::log::error;
using zarv::log::info;

namespace {

class ServiceCtrlTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeServiceManager> scm = std::make_shared<FakeServiceManager>();
    std::shared_ptr<FakeService> svc = scm->Add(L"unbound");
    std::shared_ptr<FakeWaitClock> clock = std::make_shared<FakeWaitClock>();
    LogRecorder log;

    // Each call opens a new client on the same manager and clock, so counters and sleeps add up
    // across calls within one test.
    CServiceCtrl Client() { return CServiceCtrl(L"unbound", scm, clock); }
};

TEST(ServiceCtrlWaitTest, IntervalIsATenthOfTheHintWithinLimits)
{
    // A tenth of the hint, kept between 1000 and 10000 ms: 0 gives 1000, 20000 gives 2000, and
    // 500000 gives 10000.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1000}, {5000, 1000}, {20000, 2000}, {100000, 10000}, {500000, 10000}};
    for (const auto& [hint, interval] : cases)
        EXPECT_EQ(ServiceWaitInterval(hint), interval) << hint;
}

TEST_F(ServiceCtrlTest, ConstructionFailuresCarryTheirTexts)
{
    try {
        // An unregistered name makes the constructor throw, and the message carries the
        // "ServiceException:" prefix.
        CServiceCtrl c(L"missing", scm, clock);
        FAIL() << "no exception";
    } catch (const CServiceException& e) {
        EXPECT_STREQ(e.what(), "ServiceException:Service missing was not installed.");
    }
    try {
        // A null manager counts as a manager that could not be opened.
        CServiceCtrl c(L"unbound", nullptr, clock);
        FAIL() << "no exception";
    } catch (const CServiceException& e) {
        EXPECT_STREQ(e.what(), "ServiceException:Can not open the Service Control Manager.");
    }
}

TEST_F(ServiceCtrlTest, StartOnActiveServiceReturnsAtOnce)
{
    // Both running and start pending count as active, so no start control is sent and nothing
    // sleeps.
    for (uint32_t state : {kServiceRunning, kServiceStartPending}) {
        svc->script = {Status(state, 0, 5000)};
        log.Clear();
        EXPECT_TRUE(Client().Start());
        EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{info, "The service is already running)"}}));
    }
    EXPECT_EQ(svc->starts, 0);
    EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(ServiceCtrlTest, StartKeepsWaitingWhileTheCheckPointRises)
{
    // Wait hint 3000 ms, but the service reports progress every round for far longer.
    svc->script = {Status(kServiceStopped)};
    // A hint of 3000 gives 1000 ms rounds. Twelve rounds of rising check points last 12000 ms, far
    // past the hint, yet the wait goes on because each rise restarts the count.
    for (uint32_t cp = 1; cp <= 12; ++cp)
        svc->afterStart.push_back(Status(kServiceStartPending, cp, 3000));
    svc->afterStart.push_back(Status(kServiceRunning));
    EXPECT_TRUE(Client().Start());
    EXPECT_EQ(svc->starts, 1);
    EXPECT_EQ(clock->sleeps, std::vector<uint32_t>(12, 1000));
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{info, "Service start pending..."}, {info, "Service started."}}));
}

TEST_F(ServiceCtrlTest, StartGivesUpAfterOneWaitHintWithoutProgress)
{
    svc->script = {Status(kServiceStopped)};
    // The check point stays at 4 on every query; the last argument is the exit code.
    svc->afterStart = {Status(kServiceStartPending, 4, 25000, 0)};
    EXPECT_FALSE(Client().Start());
    // 2500 ms per round; more than 25000 ms without progress after the eleventh round.
    EXPECT_EQ(clock->sleeps, std::vector<uint32_t>(11, 2500));
    // On giving up, the last status is logged field by field.
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{info, "Service start pending..."},
                                                      {info, "Service not started."},
                                                      {info, "  Current State: 2"},
                                                      {info, "  Exit Code: 0"},
                                                      {info, "  Check Point: 4"},
                                                      {info, "  Wait Hint: 25000"}}));
}

TEST_F(ServiceCtrlTest, StartReportsAServiceThatDiedWhileStarting)
{
    svc->script = {Status(kServiceStopped)};
    // Once the state leaves start pending, waiting stops; the exit code from the stopped status is
    // logged.
    svc->afterStart = {Status(kServiceStartPending, 0, 10000), Status(kServiceStopped, 0, 0, 1066)};
    EXPECT_FALSE(Client().Start());
    EXPECT_TRUE(log.Contains(info, "Service not started."));
    EXPECT_TRUE(log.Contains(info, "  Current State: 1"));
    EXPECT_TRUE(log.Contains(info, "  Exit Code: 1066"));
}

TEST_F(ServiceCtrlTest, StartWaitsForAPendingStopFirst)
{
    // A pending stop is waited out before the start control. A hint of 5000 gives 1000 ms rounds,
    // and two pending statuses mean two sleeps.
    svc->script = {Status(kServiceStopPending, 1, 5000), Status(kServiceStopPending, 2, 5000), Status(kServiceStopped)};
    svc->afterStart = {Status(kServiceRunning)};
    EXPECT_TRUE(Client().Start());
    EXPECT_EQ(svc->starts, 1);
    EXPECT_EQ(clock->sleeps, (std::vector<uint32_t>{1000, 1000}));
}

TEST_F(ServiceCtrlTest, StartGivesUpOnAStopThatMakesNoProgress)
{
    // The check point is stuck at 7 with a 2000 hint: after 3000 ms with no progress the wait
    // stops, and no start control is sent.
    svc->script = {Status(kServiceStopPending, 7, 2000)};
    EXPECT_FALSE(Client().Start());
    EXPECT_EQ(svc->starts, 0);
    EXPECT_EQ(clock->sleeps, std::vector<uint32_t>(3, 1000));
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{error, "Timeout waiting for service to stop"}}));
}

TEST_F(ServiceCtrlTest, StartReportsManagerErrors)
{
    // The first status query fails, so its code is logged and nothing is started.
    svc->script = {QueryError(5)};
    EXPECT_FALSE(Client().Start());
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{error, "QueryServiceStatusEx failed: 5"}}));

    log.Clear();
    svc->script = {Status(kServiceStopped)};
    svc->startError = kErrorFileNotFound;
    EXPECT_FALSE(Client().Start());
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{error, "StartService failed: 2"}}));
}

TEST_F(ServiceCtrlTest, StopOnStoppedServiceSaysNothing)
{
    // An already stopped service needs no control, logs nothing and counts as success.
    svc->script = {Status(kServiceStopped)};
    EXPECT_TRUE(Client().Stop());
    EXPECT_EQ(svc->stops, 0);
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(ServiceCtrlTest, StopSendsTheControlAndWaitsTheHintAsItIs)
{
    svc->script = {Status(kServiceRunning)};
    // stopStatus is what the stop control itself returns; the queries after it return afterStop in
    // turn. The 300 ms hint is slept as it is, with no 1000 ms floor.
    svc->stopStatus = Status(kServiceStopPending, 1, 300).status;
    svc->afterStop = {Status(kServiceStopPending, 2, 300), Status(kServiceStopped)};
    EXPECT_TRUE(Client().Stop());
    EXPECT_EQ(svc->stops, 1);
    EXPECT_EQ(clock->sleeps, (std::vector<uint32_t>{300, 300}));
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{info, "Service stopped successfully"}}));
}

TEST_F(ServiceCtrlTest, StopFinishesAStopAlreadyInProgress)
{
    // A stop already under way is only waited for, and the success text ends with a period, unlike
    // the one after a stop this client sent.
    svc->script = {Status(kServiceStopPending, 0, 0), Status(kServiceStopPending, 0, 0), Status(kServiceStopped)};
    EXPECT_TRUE(Client().Stop());
    EXPECT_EQ(svc->stops, 0);
    // A wait hint of 0 still waits 1000 ms per round before the stop control.
    EXPECT_EQ(clock->sleeps, (std::vector<uint32_t>{1000, 1000}));
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{info, "Service stopped successfully."}}));
}

TEST_F(ServiceCtrlTest, StopInProgressIsGivenUpAfterThirtySeconds)
{
    // Stop pending with no end: 31 rounds of 1000 ms, the first total past 30000 ms.
    svc->script = {Status(kServiceStopPending, 0, 0)};
    EXPECT_FALSE(Client().Stop());
    EXPECT_EQ(clock->sleeps, std::vector<uint32_t>(31, 1000));
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{error, "Service stop timed out."}}));
}

TEST_F(ServiceCtrlTest, StopWithWaitHintZeroPollsWithoutSleepingUntilTheLimit)
{
    // With a hint of 0 every sleep is 0 ms; the fake clock starts at 1000000 and gains 1 ms per
    // zero sleep.
    svc->script = {Status(kServiceRunning)};
    svc->stopStatus = Status(kServiceStopPending, 0, 0).status;
    svc->afterStop = {Status(kServiceStopPending, 0, 0)};
    EXPECT_FALSE(Client().Stop());
    ASSERT_FALSE(clock->sleeps.empty());
    EXPECT_TRUE(std::all_of(clock->sleeps.begin(), clock->sleeps.end(), [](uint32_t s) { return s == 0; }));
    // Each zero sleep costs the fake clock 1 ms: given up on the first round past 30000 ms.
    EXPECT_EQ(clock->now - 1000000, 30001u);
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{error, "Wait timed out."}}));
}

TEST_F(ServiceCtrlTest, StopAfterTheControlIsGivenUpOnTheFirstRoundPastThirtySeconds)
{
    // The wait hint is slept as it is; the limit counts from the start of the call.
    struct Case { uint32_t hint; size_t rounds; };
    // Rounds are the first count whose total passes 30000 ms: 31 of 1000, 5 of 7000, 2 of 30000
    // (exactly 30000 is not past), and 1 of 45000.
    const Case cases[] = {{1000, 31}, {7000, 5}, {30000, 2}, {45000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        svc->script = {Status(kServiceRunning)};
        svc->stopStatus = Status(kServiceStopPending, 0, c.hint).status;
        svc->afterStop = {Status(kServiceStopPending, 0, c.hint)};
        clock->sleeps.clear();
        log.Clear();
        EXPECT_FALSE(Client().Stop());
        EXPECT_EQ(clock->sleeps, std::vector<uint32_t>(c.rounds, c.hint));
        EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{error, "Wait timed out."}}));
    }
}

TEST_F(ServiceCtrlTest, StopReportsManagerErrors)
{
    svc->script = {Status(kServiceRunning)};
    // A failing stop control logs its code and the call returns false.
    svc->stopError = 1052;
    EXPECT_FALSE(Client().Stop());
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{error, "ControlService failed: 1052"}}));

    log.Clear();
    // The control succeeds but the next status query fails, and that error is logged.
    svc->script = {Status(kServiceRunning), QueryError(6)};
    svc->stopError = 0;
    svc->stopStatus = Status(kServiceStopPending, 0, 100).status;
    EXPECT_FALSE(Client().Stop());
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{error, "QueryServiceStatusEx failed: 6"}}));
}

TEST_F(ServiceCtrlTest, QueryStateGivesTheErrorCodeWhenTheQueryFails)
{
    // The first query gives the running state; the second fails, and QueryState returns its error
    // code through the same return value.
    svc->script = {Status(kServiceRunning), QueryError(1060)};
    auto c = Client();
    EXPECT_EQ(c.QueryState(), kServiceRunning);
    EXPECT_EQ(c.QueryState(), 1060u);
}

} // namespace
