/*
 * Checks the file-backed service database. Services are registered, started, queried, stopped and
 * deleted through CServiceDatabase and CServiceCtrl. A second database opened on the same
 * directory must see the same state, as another process would. Each test gets a fresh temporary
 * directory, and TearDown kills any process still running under a registered name, so no service
 * outlives its test. The last test writes the status record of a service that reports its own
 * readiness by hand, to show which records are believed.
 */
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/ServiceRecords.h"
#include "platform/linux/WaitClock.h"
#include "service/host/ServiceCtrl.h"

#include "support/LogRecorder.h"
#include "support/OrphanReaper.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace zarv::platform;
using namespace zarv::platform::standin;
using zarv::test::LogRecorder;

namespace {

namespace fs = std::filesystem;

class ServiceDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the buffer must be writable.
        char tmpl[] = "/tmp/zarv-services-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        db = std::make_shared<CServiceDatabase>(dir);
    }
    void TearDown() override
    {
        // No process outlives the test.
        for (const auto& name : started) {
            std::shared_ptr<IServiceHandle> h;
            ServiceStatus s;
            // Only a service that opens, answers its query and reports a nonzero process id is
            // killed. SIGKILL also covers a test that failed before stopping its service.
            if (db->OpenService(name, h) == 0 && h->QueryStatus(s) == 0 && s.processId != 0)
                ::kill(static_cast<pid_t>(s.processId), SIGKILL);
        }
        fs::remove_all(dir);
    }

    std::shared_ptr<IServiceHandle> Register(const std::wstring& name, std::vector<std::string> argv)
    {
        ServiceConfig c;
        c.name = name;
        c.argv = std::move(argv);
        c.stopWaitHint = 100;
        EXPECT_EQ(db->CreateService(c), 0u);
        // The name is recorded before opening, so TearDown covers the service even if the open
        // fails.
        started.push_back(name);
        std::shared_ptr<IServiceHandle> h;
        EXPECT_EQ(db->OpenService(name, h), 0u);
        return h;
    }

    // Returns a default ServiceStatus when the name cannot be opened, after the EXPECT has marked
    // the failure.
    ServiceStatus StatusOf(const std::shared_ptr<IServiceManager>& manager, const std::wstring& name)
    {
        std::shared_ptr<IServiceHandle> h;
        ServiceStatus s;
        EXPECT_EQ(manager->OpenService(name, h), 0u);
        if (h) {
            EXPECT_EQ(h->QueryStatus(s), 0u);
        }
        return s;
    }

    zarv::test::OrphanReaper reaper;
    fs::path dir;
    std::shared_ptr<CServiceDatabase> db;
    std::vector<std::wstring> started;
    LogRecorder log;
};

TEST_F(ServiceDatabaseTest, StartedServiceIsSeenAndStoppedFromAnotherManager)
{
    Register(L"Sleeper", {"/bin/sleep", "60"});
    // The name is written "Sleeper", "sleeper" and "SLEEPER" in different calls, and every
    // spelling reaches the same service.
    CServiceCtrl ctrl(L"sleeper", db, std::make_shared<CSteadyWaitClock>());
    ASSERT_TRUE(ctrl.Start());

    // A manager over the same files knows nothing else: what a second process would see.
    auto other = std::make_shared<CServiceDatabase>(dir);
    const ServiceStatus running = StatusOf(other, L"SLEEPER");
    EXPECT_EQ(running.currentState, kServiceRunning);
    ASSERT_NE(running.processId, 0u);
    EXPECT_EQ(::kill(static_cast<pid_t>(running.processId), 0), 0);

    std::shared_ptr<IServiceHandle> h;
    ASSERT_EQ(other->OpenService(L"sleeper", h), 0u);
    // While the service runs, both a second Start and DeleteService are refused with
    // already-running.
    EXPECT_EQ(h->Start(), kErrorServiceAlreadyRunning);
    EXPECT_EQ(other->DeleteService(L"sleeper"), kErrorServiceAlreadyRunning);

    EXPECT_TRUE(CServiceCtrl(L"sleeper", other, std::make_shared<CSteadyWaitClock>()).Stop());
    const ServiceStatus stopped = StatusOf(db, L"sleeper");
    EXPECT_EQ(stopped.currentState, kServiceStopped);
    EXPECT_EQ(stopped.win32ExitCode, 0u);
    ServiceStatus after;
    // h was opened through the other manager before the stop, and it now reports the service not
    // active.
    EXPECT_EQ(h->ControlStop(after), kErrorServiceNotActive);

    // Started again after the stop, then removed once stopped.
    EXPECT_TRUE(ctrl.Start());
    EXPECT_TRUE(ctrl.Stop());
    // Deletion succeeds only once the service is stopped. Afterwards the name no longer opens.
    EXPECT_EQ(db->DeleteService(L"sleeper"), 0u);
    EXPECT_EQ(db->OpenService(L"sleeper", h), kErrorServiceDoesNotExist);
}

TEST_F(ServiceDatabaseTest, AProgramThatEndsOnItsOwnIsReportedWithItsExitCode)
{
    Register(L"failing", {"/bin/sh", "-c", "exit 3"});
    CServiceCtrl ctrl(L"failing", db, std::make_shared<CSteadyWaitClock>());
    // Its readiness is its start, so it may be seen running for a moment; then it is stopped.
    ctrl.Start();
    ServiceStatus s;
    // Polls up to 200 times at 20 ms, about four seconds in all, for the stopped state.
    for (int i = 0; i < 200 && (s = StatusOf(db, L"failing")).currentState != kServiceStopped; ++i)
        ::usleep(20000);
    EXPECT_EQ(s.currentState, kServiceStopped);
    // A nonzero exit is reported as a service-specific error carrying the program's own code, 3.
    EXPECT_EQ(s.win32ExitCode, kErrorServiceSpecificError);
    EXPECT_EQ(s.serviceSpecificExitCode, 3u);
}

TEST_F(ServiceDatabaseTest, RegistrationErrors)
{
    ServiceConfig c;
    c.name = L"x";
    c.argv = {"relative/path"};
    // Registration rules: the program path must be absolute, no argument may contain a newline,
    // and a name containing "../" is refused as invalid.
    EXPECT_EQ(db->CreateService(c), kErrorInvalidParameter);
    c.argv = {"/bin/true", "two\nlines"};
    EXPECT_EQ(db->CreateService(c), kErrorInvalidParameter);
    c.name = L"../escape";
    c.argv = {"/bin/true"};
    EXPECT_EQ(db->CreateService(c), kErrorInvalidName);
    c.name = L"x";
    EXPECT_EQ(db->CreateService(c), 0u);
    // Registering the same name twice is refused.
    EXPECT_EQ(db->CreateService(c), kErrorServiceExists);
    EXPECT_EQ(db->DeleteService(L"missing"), kErrorServiceDoesNotExist);

    Register(L"nothere", {"/nonexistent/program"});
    CServiceCtrl ctrl(L"nothere", db, std::make_shared<CSteadyWaitClock>());
    // A program that does not exist still registers. Start fails, and the logged error carries the
    // code 2.
    EXPECT_FALSE(ctrl.Start());
    EXPECT_TRUE(log.Contains(zarv::log::error, "StartService failed: 2"));
    // Constructing a controller for an unregistered name throws.
    EXPECT_THROW(CServiceCtrl(L"missing", db, std::make_shared<CSteadyWaitClock>()), CServiceException);
}

} // namespace

namespace {

TEST_F(ServiceDatabaseTest, AReportingServiceIsWhatItsOwnWholeRecordSays)
{
    ServiceConfig c;
    c.name = L"reporter";
    c.argv = {"/bin/sleep", "60"};
    // With reported readiness, Start leaves the service start-pending until its status record says
    // otherwise.
    c.readiness = "reported";
    c.stopWaitHint = 100;
    ASSERT_EQ(db->CreateService(c), 0u);
    started.push_back(L"reporter");
    std::shared_ptr<IServiceHandle> h;
    ASSERT_EQ(db->OpenService(L"reporter", h), 0u);
    ASSERT_EQ(h->Start(), 0u);
    ServiceStatus s;
    ASSERT_EQ(h->QueryStatus(s), 0u);
    ASSERT_EQ(s.currentState, kServiceStartPending);
    const uint32_t pid = s.processId;
    // ParseProcStat reads the state and the start time from /proc/<pid>/stat. Together with the
    // pid, the start time identifies this very process in a record.
    const auto text = zarv::test::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    char state = 0;
    uint64_t startTime = 0;
    ASSERT_TRUE(ParseProcStat(text, state, startTime));

    StatusRecord own;
    own.pid = pid;
    own.startTime = startTime;
    own.status.currentState = kServiceRunning;
    own.status.controlsAccepted = kServiceAcceptStop;
    StatusRecord foreign = own;
    foreign.startTime = startTime + 1; // an earlier process under the same id
    const std::string whole = FormatStatusRecord(own);
    struct Case {
        const char* what;
        std::string record;
        uint32_t state;
    };
    // Only a whole record naming this pid and start time moves the service to running. A foreign
    // start time, a record cut short by three characters, or unreadable bytes all leave it
    // start-pending, where stop is refused.
    const Case cases[] = {
        {"foreign", FormatStatusRecord(foreign), kServiceStartPending},
        {"torn", whole.substr(0, whole.size() - 3), kServiceStartPending},
        {"garbage", "\x01\x02 running\n", kServiceStartPending},
        {"its own", whole, kServiceRunning},
    };
    for (const Case& k : cases) {
        zarv::test::WriteFileText(dir / "reporter" / "status", k.record);
        ASSERT_EQ(h->QueryStatus(s), 0u) << k.what;
        EXPECT_EQ(s.currentState, k.state) << k.what;
        if (k.state == kServiceStartPending) {
            ServiceStatus after;
            EXPECT_EQ(h->ControlStop(after), kErrorServiceCannotAcceptCtrl) << k.what;
        }
    }

    // Accepting stop, it is stopped by the control; the record saying stopped is not enough.
    EXPECT_TRUE(CServiceCtrl(L"reporter", db, std::make_shared<CSteadyWaitClock>()).Stop());
    ASSERT_EQ(h->QueryStatus(s), 0u);
    EXPECT_EQ(s.currentState, kServiceStopped);

    // The registration's description is replaced in place.
    EXPECT_EQ(db->SetDescription(L"reporter", L"Reports its own readiness."), 0u);
    ServiceConfig back;
    // The config file is parsed back to check that only the description changed and argv survived.
    ASSERT_TRUE(ParseServiceConfig(zarv::test::ReadFileText(dir / "reporter" / "config"), back));
    EXPECT_EQ(back.description, L"Reports its own readiness.");
    EXPECT_EQ(back.argv, c.argv);
    // A description with a newline is refused, as a newline in an argument is.
    EXPECT_EQ(db->SetDescription(L"reporter", L"two\nlines"), kErrorInvalidParameter);
    EXPECT_EQ(db->SetDescription(L"missing", L"x"), kErrorServiceDoesNotExist);
}

} // namespace
