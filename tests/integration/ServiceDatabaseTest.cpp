#include "platform/standin/ServiceDatabase.h"
#include "platform/linux/WaitClock.h"
#include "service/host/ServiceCtrl.h"

#include "support/LogRecorder.h"
#include "support/OrphanReaper.h"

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
        started.push_back(name);
        std::shared_ptr<IServiceHandle> h;
        EXPECT_EQ(db->OpenService(name, h), 0u);
        return h;
    }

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
    EXPECT_EQ(h->Start(), kErrorServiceAlreadyRunning);
    EXPECT_EQ(other->DeleteService(L"sleeper"), kErrorServiceAlreadyRunning);

    EXPECT_TRUE(CServiceCtrl(L"sleeper", other, std::make_shared<CSteadyWaitClock>()).Stop());
    const ServiceStatus stopped = StatusOf(db, L"sleeper");
    EXPECT_EQ(stopped.currentState, kServiceStopped);
    EXPECT_EQ(stopped.win32ExitCode, 0u);
    ServiceStatus after;
    EXPECT_EQ(h->ControlStop(after), kErrorServiceNotActive);

    // Started again after the stop, then removed once stopped.
    EXPECT_TRUE(ctrl.Start());
    EXPECT_TRUE(ctrl.Stop());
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
    for (int i = 0; i < 200 && (s = StatusOf(db, L"failing")).currentState != kServiceStopped; ++i)
        ::usleep(20000);
    EXPECT_EQ(s.currentState, kServiceStopped);
    EXPECT_EQ(s.win32ExitCode, kErrorServiceSpecificError);
    EXPECT_EQ(s.serviceSpecificExitCode, 3u);
}

TEST_F(ServiceDatabaseTest, RegistrationErrors)
{
    ServiceConfig c;
    c.name = L"x";
    c.argv = {"relative/path"};
    EXPECT_EQ(db->CreateService(c), kErrorInvalidParameter);
    c.argv = {"/bin/true", "two\nlines"};
    EXPECT_EQ(db->CreateService(c), kErrorInvalidParameter);
    c.name = L"../escape";
    c.argv = {"/bin/true"};
    EXPECT_EQ(db->CreateService(c), kErrorInvalidName);
    c.name = L"x";
    EXPECT_EQ(db->CreateService(c), 0u);
    EXPECT_EQ(db->CreateService(c), kErrorServiceExists);
    EXPECT_EQ(db->DeleteService(L"missing"), kErrorServiceDoesNotExist);

    Register(L"nothere", {"/nonexistent/program"});
    CServiceCtrl ctrl(L"nothere", db, std::make_shared<CSteadyWaitClock>());
    EXPECT_FALSE(ctrl.Start());
    EXPECT_TRUE(log.Contains(zarv::log::error, "StartService failed: 2"));
    EXPECT_THROW(CServiceCtrl(L"missing", db, std::make_shared<CSteadyWaitClock>()), CServiceException);
}

} // namespace
