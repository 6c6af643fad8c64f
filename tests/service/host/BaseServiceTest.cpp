/*
 * Checks the lifecycle that CBaseService drives through a fake service host. ServiceMain registers
 * the name, reports status changes and calls Init, Run and Cleanup, and control codes sent through
 * the host reach the On* handlers. JournalService records each virtual call together with the last
 * state the host had received at that moment, so one vector of strings shows both the call order
 * and how the calls interleave with the status reports. RunServiceMain hands the service name and
 * the static ServiceMain to the host's dispatcher, and the whole lifecycle is over by the time it
 * returns, so each test checks its results right after the call.
 */
#include "service/host/BaseService.h"

#include "support/FakeServiceHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zarv::platform;
using zarv::test::FakeServiceHost;

namespace {

// Journals each operation with the state last reported when it was called.
class JournalService : public CBaseService {
public:
    // The same host goes to the base and is kept here, so that Note can read what the base has
    // reported so far.
    JournalService(const std::wstring& name, std::shared_ptr<FakeServiceHost> host)
        : CBaseService(name, L"Journal Service", host), host_(std::move(host))
    {
    }

    bool initResult = true;
    // Called inside Run while the service counts as running; ControlTable uses it to send controls
    // at that point.
    std::function<void()> duringRun;
    // Lets a test check that an exception leaving Run still ends in Cleanup and a stopped report.
    bool throwInRun = false;
    std::vector<std::string> journal;

    bool Init() override
    {
        Note("Init");
        return initResult;
    }
    void Run() override
    {
        Note("Run");
        if (duringRun)
            duringRun();
        if (throwInRun)
            throw std::runtime_error("component could not be created");
    }
    void Cleanup() override { Note("Cleanup"); }
    void OnStop() override { Note("OnStop"); }
    void OnShutdown() override { Note("OnShutdown"); }
    void OnPreShutdown() override { Note("OnPreShutdown"); }
    void OnSessionChange(uint32_t type, const SessionNotification* data) override
    {
        // Records the event type and the session id, or "-" when no notification data comes, e.g.
        // a logon in session 7 gives "OnSessionChange 5 7".
        Note("OnSessionChange " + std::to_string(type) + " " + (data ? std::to_string(data->sessionId) : "-"));
    }

private:
    void Note(const std::string& what)
    {
        // Reads every state reported so far and keeps only the last; "-" means nothing was
        // reported yet. For example, "Init after 2" means Init ran after the start-pending report.
        const auto states = host_->ReportedStates();
        journal.push_back(what + " after " + (states.empty() ? "-" : std::to_string(states.back())));
    }
    std::shared_ptr<FakeServiceHost> host_;
};

class BaseServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeServiceHost> host = std::make_shared<FakeServiceHost>();
    // Declared after host because members are built in declaration order, and the service needs
    // the host already made.
    JournalService service{L"OsnZarv", host};

    void RunServiceMain() { host->StartServiceCtrlDispatcher({service.ServiceName(), &CBaseService::ServiceMain}); }
};

TEST_F(BaseServiceTest, ServiceMainReportsStartRunningStopPendingStopped)
{
    RunServiceMain();
    EXPECT_EQ(host->registeredName, L"OsnZarv");
    // Start pending, running, stop pending, stopped, as the test name lists them.
    EXPECT_EQ(host->ReportedStates(), (std::vector<uint32_t>{2, 4, 3, 1}));
    // The stopped report comes only after Cleanup, so Cleanup still sees the stop-pending state.
    EXPECT_EQ(service.journal, (std::vector<std::string>{"Init after 2", "Run after 4", "Cleanup after 3"}));

    for (const ServiceStatus& s : host->Reports()) {
        SCOPED_TRACE(s.currentState);
        EXPECT_EQ(s.serviceType, 0x10u);
        // No controls are accepted while start is pending; every later report carries the same
        // control mask.
        EXPECT_EQ(s.controlsAccepted, s.currentState == kServiceStartPending ? 0u : 0x185u);
        EXPECT_EQ(s.waitHint, 2000u);
        EXPECT_EQ(s.checkPoint, 0u);
        EXPECT_EQ(s.win32ExitCode, 0u);
        EXPECT_EQ(s.serviceSpecificExitCode, 0u);
    }
}

TEST_F(BaseServiceTest, FailedInitSkipsRunningAndRun)
{
    service.initResult = false;
    RunServiceMain();
    // A failed Init skips both the running report and Run, but Cleanup still runs and the service
    // still ends stopped.
    EXPECT_EQ(host->ReportedStates(), (std::vector<uint32_t>{2, 3, 1}));
    EXPECT_EQ(service.journal, (std::vector<std::string>{"Init after 2", "Cleanup after 3"}));
}

TEST_F(BaseServiceTest, FailedRegistrationReturnsWithoutAnyStatus)
{
    // A registration error makes ServiceMain return before Init and before any status report.
    host->registerError = kErrorServiceNotInExe;
    RunServiceMain();
    EXPECT_TRUE(host->Reports().empty());
    EXPECT_TRUE(service.journal.empty());
}

TEST_F(BaseServiceTest, AFailureEscapingRunStillEndsStopped)
{
    // ServiceMain contains the exception, since the test itself would fail otherwise, and reports
    // the same states as a normal run.
    service.throwInRun = true;
    RunServiceMain();
    EXPECT_EQ(host->ReportedStates(), (std::vector<uint32_t>{2, 4, 3, 1}));
    EXPECT_EQ(service.journal.back(), "Cleanup after 3");
}

TEST_F(BaseServiceTest, ControlTable)
{
    struct Case {
        uint32_t control;
        uint32_t eventType;
        std::vector<std::string> calls;
        std::vector<uint32_t> reports; // states the handler reports while the service runs ("-": none before the call)
    };
    // For stop, a stop-pending report comes before OnStop and another follows it. Shutdown calls
    // OnShutdown and reports nothing. Session change and pre-shutdown call their handler first and
    // then report running. Interrogate and the unknown control 200 call no handler and only report
    // running.
    const std::vector<Case> cases = {
        {kServiceControlStop, 0, {"OnStop after 3"}, {3, 3}},
        {kServiceControlShutdown, 0, {"OnShutdown after -"}, {}},
        {kServiceControlSessionChange, sessionevent::kSessionLogon, {"OnSessionChange 5 7 after -"}, {4}},
        {kServiceControlPreShutdown, 0, {"OnPreShutdown after -"}, {4}},
        {kServiceControlInterrogate, 0, {}, {4}},
        {200, 0, {}, {4}}, // a control of the service's own range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        auto h = std::make_shared<FakeServiceHost>();
        JournalService s(L"OsnZarv", h);
        std::vector<uint32_t> handlerReports;
        std::vector<std::string> calls;
        // Clearing the journal and the reports first leaves only what the handler itself did; c, s
        // and h live for the whole iteration, so capturing them by reference is valid.
        s.duringRun = [&] {
            s.journal.clear();
            h->ClearReports();
            SessionNotification n;
            n.sessionId = 7;
            EXPECT_EQ(h->Control(c.control, c.eventType, &n), 0u);
            handlerReports = h->ReportedStates();
            calls = s.journal;
        };
        // Each case gets a fresh host so that reports from different cases never mix.
        h->StartServiceCtrlDispatcher({s.ServiceName(), &CBaseService::ServiceMain});
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(handlerReports, c.reports);
    }
}

TEST_F(BaseServiceTest, FieldsAtConstruction)
{
    // A name longer than the limit is cut to its first 259 characters.
    const std::wstring longName(300, L'n');
    JournalService s(longName, host);
    EXPECT_EQ(s.ServiceName(), std::wstring(259, L'n'));
    EXPECT_EQ(s.ServiceType(), 0x10u);
    EXPECT_EQ(s.StartType(), 2u);
    const ServiceStatus st = s.Status();
    // Before ServiceMain the status is stopped with no controls and a zero wait hint; the 2000
    // hint appears only in later reports.
    EXPECT_EQ(st.currentState, kServiceStopped);
    EXPECT_EQ(st.controlsAccepted, 0u);
    EXPECT_EQ(st.waitHint, 0u);

    // The one instance is the latest object; it is forgotten with that object.
    EXPECT_EQ(CBaseService::Instance(), &s);
    {
        JournalService other(L"other", host);
        EXPECT_EQ(CBaseService::Instance(), &other);
    }
    // Destroying other leaves no instance at all, even though s is still alive; the instance does
    // not fall back to an earlier object.
    EXPECT_EQ(CBaseService::Instance(), nullptr);
}

} // namespace
