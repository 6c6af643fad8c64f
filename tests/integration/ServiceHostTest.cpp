// The service host with real programs: a journaling service program (tests/programs) started
// through the stand-in service database, the product program from a console, signals from
// outside.
#include "platform/Machine.h"
#include "platform/Users.h"
#include "platform/linux/WaitClock.h"
#include "platform/standin/ServiceDatabase.h"
#include "service/host/ServiceCtrl.h"

#include "support/OrphanReaper.h"
#include "support/RunLimited.h"
#include "support/ScratchRoot.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace zarv::platform;
using namespace zarv::platform::standin;

namespace {

namespace fs = std::filesystem;

// Both paths are built from ZARV_BINARY_DIR, fixed at build time. kTestProgram is what gets
// registered as the service and is also run directly with arguments, and kProductProgram is run
// from a console and as another user.
const std::string kTestProgram = std::string(ZARV_BINARY_DIR) + "/zarv-test-service";
const std::string kProductProgram = std::string(ZARV_BINARY_DIR) + "/ostrel-cloud-zarv";

// Polls every 10 ms, for half a minute at most.
bool WaitFor(const std::function<bool()>& condition)
{
    // 3000 tries with 10 ms between them make the half minute. The call after the loop gives the
    // condition one last look once time is up, so a condition that turns true during the final
    // sleep still counts.
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Whether `sig` waits, undelivered, on the process (blocked and not yet read from a signalfd).
bool SignalPending(uint32_t pid, int sig)
{
    // ShdPnd in /proc/<pid>/status is the hex mask of signals pending for the whole process, and
    // bit sig-1 stands for sig, so SIGTERM (15) is bit 14. When no ShdPnd line is found, the
    // signal counts as not pending.
    std::istringstream in(zarv::test::ReadFileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

class ServiceHostTest : public ::testing::Test {
protected:
    // The programs the tests start find the journal through ZARV_TEST_JOURNAL, so it is set before
    // anything starts. The database directory is created before the database object is made on it.
    void SetUp() override
    {
        ::setenv("ZARV_TEST_JOURNAL", journal.c_str(), 1);
        fs::create_directories(DefaultServiceDatabaseDir());
        db = std::make_shared<CServiceDatabase>(DefaultServiceDatabaseDir());
    }
    void TearDown() override
    {
        // No process outlives the test.
        ServiceStatus s;
        // A process is killed only when a handle was opened, its status query succeeds and it
        // reports a nonzero pid. SIGKILL ends a service even while it holds or ignores SIGTERM.
        // The variables are then removed so that the next test starts without them.
        if (handle && handle->QueryStatus(s) == 0 && s.processId != 0)
            ::kill(static_cast<pid_t>(s.processId), SIGKILL);
        for (const char* v : {"ZARV_TEST_JOURNAL", "ZARV_TEST_GO", "ZARV_TEST_HOLD"})
            ::unsetenv(v);
    }

    void Register()
    {
        // With readiness "reported", the state stays start pending until the program itself
        // reports running, which the first test relies on. An ASSERT in this void helper returns
        // only from Register, not from the calling test.
        ServiceConfig c;
        c.name = L"OsnZarv";
        c.argv = {kTestProgram};
        c.readiness = "reported";
        c.stopWaitHint = 100;
        ASSERT_EQ(db->CreateService(c), 0u);
        ASSERT_EQ(db->OpenService(L"OsnZarv", handle), 0u);
    }

    ServiceStatus Status()
    {
        ServiceStatus s;
        // EXPECT rather than ASSERT because the function returns a value. A failed query records a
        // failure and returns the default-constructed status.
        EXPECT_EQ(handle->QueryStatus(s), 0u);
        return s;
    }

    // The journal without its first line (the pid).
    std::vector<std::string> Journal() const
    {
        std::vector<std::string> lines;
        std::istringstream in(zarv::test::ReadFileText(journal));
        for (std::string line; std::getline(in, line);) {
            // The line starting with "pid " is dropped here and read on its own by JournaledPid.
            if (line.rfind("pid ", 0) != 0)
                lines.push_back(line);
        }
        return lines;
    }
    bool Journaled(const std::string& line) const
    {
        for (const auto& l : Journal()) {
            if (l == line)
                return true;
        }
        return false;
    }
    uint32_t JournaledPid() const
    {
        std::istringstream in(zarv::test::ReadFileText(journal));
        std::string word;
        uint32_t pid = 0;
        in >> word >> pid;
        // Returns 0 when the journal is empty or does not yet start with "pid", so a caller never
        // signals a pid read from a half-written file.
        return word == "pid" ? pid : 0;
    }

    std::unique_ptr<CServiceCtrl> Ctrl()
    {
        // Each call makes a fresh control client on the fixture's database with a steady wait
        // clock, so clients share no state between calls.
        return std::make_unique<CServiceCtrl>(L"OsnZarv", db, std::make_shared<CSteadyWaitClock>());
    }

    zarv::test::ScratchRoot root;
    zarv::test::OrphanReaper reaper;
    // Members are initialised in declaration order, so root must stay above journal, which is
    // built from root.path().
    const fs::path journal = root.path() / "journal";
    std::shared_ptr<CServiceDatabase> db;
    std::shared_ptr<IServiceHandle> handle;
};

TEST_F(ServiceHostTest, StartPendingUntilReportedWithTheStopHeldAndStoppedOnlyOnceEnded)
{
    // go releases the program from init so it reports running, and hold keeps it alive after it
    // has said stopped. Both are only paths until the test writes them.
    const fs::path go = root.path() / "go", hold = root.path() / "hold";
    ::setenv("ZARV_TEST_GO", go.c_str(), 1);
    ::setenv("ZARV_TEST_HOLD", hold.c_str(), 1);
    Register();
    ASSERT_EQ(handle->Start(), 0u);
    ASSERT_TRUE(WaitFor([&] { return Journaled("init"); }));

    // Init has not returned: nothing reported running, no control accepted.
    ServiceStatus s = Status();
    EXPECT_EQ(s.currentState, kServiceStartPending);
    EXPECT_EQ(s.controlsAccepted, 0u);
    ServiceStatus after;
    // While start pending, the direct stop control is refused with kErrorServiceCannotAcceptCtrl
    // and the client's Stop returns false.
    EXPECT_EQ(handle->ControlStop(after), kErrorServiceCannotAcceptCtrl);
    EXPECT_FALSE(Ctrl()->Stop());

    // A SIGTERM from elsewhere is taken in by the dispatcher and held.
    const uint32_t pid = s.processId;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    // The signal leaving the pending mask shows that the process has taken it in, yet the state
    // must remain start pending.
    ASSERT_TRUE(WaitFor([&] { return !SignalPending(pid, SIGTERM); }));
    EXPECT_EQ(Status().currentState, kServiceStartPending);

    // Running reported: the held stop is delivered, after Run began.
    zarv::test::WriteFileText(go, "");
    // "threads 1" is written after cleanup, so seeing it means the held stop has already gone
    // through Run, stop and cleanup.
    ASSERT_TRUE(WaitFor([&] { return Journaled("threads 1"); }));
    // The program says stopped but still runs: stop pending until it has ended.
    EXPECT_EQ(Status().currentState, kServiceStopPending);
    zarv::test::WriteFileText(hold, "");
    // The state reaches stopped only after hold exists and the process has really ended.
    ASSERT_TRUE(WaitFor([&] { return Status().currentState == kServiceStopped; }));
    EXPECT_EQ(Status().win32ExitCode, 0u);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"init", "run", "stop", "cleanup", "threads 1"}));
}

TEST_F(ServiceHostTest, TheControlClientStartsAndStopsIt)
{
    Register();
    const auto ctrl = Ctrl();
    ASSERT_TRUE(ctrl->Start());
    const ServiceStatus s = Status();
    EXPECT_EQ(s.currentState, kServiceRunning);
    EXPECT_EQ(s.controlsAccepted, 0x185u);
    EXPECT_TRUE(ctrl->Stop());
    EXPECT_EQ(Status().currentState, kServiceStopped);
    EXPECT_EQ(Status().win32ExitCode, 0u);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"init", "run", "stop", "cleanup", "threads 1"}));

    // Started again: a new process, a new record.
    ASSERT_TRUE(ctrl->Start());
    EXPECT_TRUE(ctrl->Stop());
}

TEST_F(ServiceHostTest, ADoubleSigtermStopsItCleanly)
{
    Register();
    ASSERT_TRUE(Ctrl()->Start());
    const pid_t pid = static_cast<pid_t>(Status().processId);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ::kill(pid, SIGTERM); // may find the process already gone
    ASSERT_TRUE(WaitFor([&] { return Status().currentState == kServiceStopped; }));
    EXPECT_EQ(Status().win32ExitCode, 0u);
    // The second one finds the service stopping, or gone: it is told to stop once.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"init", "run", "stop", "cleanup", "threads 1"}));
}

TEST_F(ServiceHostTest, SessionChangesReachTheHandlerInTheOrderTheyHappened)
{
    Register();
    const auto ctrl = Ctrl();
    ASSERT_TRUE(ctrl->Start());
    const fs::path table = PlatformStateDir() / "sessions";
    // The table is written to a .new file and renamed over the old one, so a reader never sees a
    // half-written table.
    zarv::test::WriteFileText(table.string() + ".new", "1 alice console :0\n");
    fs::rename(table.string() + ".new", table);
    // Each wait is for the last line that a change is expected to produce. The final comparison
    // then checks every session line in the order it happened.
    ASSERT_TRUE(WaitFor([&] { return Journaled("session 5 1"); }));
    zarv::test::WriteFileText(table.string() + ".new", "\n");
    fs::rename(table.string() + ".new", table);
    ASSERT_TRUE(WaitFor([&] { return Journaled("session 2 1"); }));
    EXPECT_TRUE(ctrl->Stop());
    EXPECT_EQ(Journal(), (std::vector<std::string>{"init", "run", "session 1 1", "session 5 1", "session 6 1",
                                                   "session 2 1", "stop", "cleanup", "threads 1"}));
}

TEST_F(ServiceHostTest, StartedFromAConsoleTheDispatcherFailsQuietly)
{
    // The product program, started outside any service manager, must end successfully with no
    // output. Its log folder under MachineRoot must hold the product info banner.
    const auto product = zarv::test::RunLimited({kProductProgram}, 60000);
    EXPECT_TRUE(product.Succeeded()) << product.problem;
    EXPECT_EQ(product.output, "");
    EXPECT_EQ(product.errorOutput, "");
    std::string log;
    for (const auto& e : fs::directory_iterator(MachineRoot() / "var/lib/Ostrel Cloud Zarv/log"))
        log += zarv::test::ReadFileText(e.path());
    EXPECT_NE(log.find("info] ======== Product Info ======="), std::string::npos);

    const auto test = zarv::test::RunLimited({kTestProgram, "-unknown"}, 60000);
    EXPECT_TRUE(test.Succeeded());
    EXPECT_EQ(test.output, "");
    // Only the threads line is present, so init and run never happened for an unknown argument.
    EXPECT_EQ(Journal(), std::vector<std::string>{"threads 1"}); // the service body never ran
}

TEST_F(ServiceHostTest, StandaloneStopsOnSigintAndSigterm)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // The journal is removed between rounds so the second signal is judged on its own lines.
        fs::remove(journal);
        ProcessResult result;
        // RunLimited blocks until the program ends, so it runs on a thread while this thread waits
        // for "run" and signals the pid from the journal's first line.
        std::thread run([&] { result = zarv::test::RunLimited({kTestProgram, "--standalone"}, 60000); });
        const bool running = WaitFor([&] { return Journaled("run"); });
        if (running)
            ::kill(static_cast<pid_t>(JournaledPid()), sig);
        // Joining before ASSERT_TRUE matters: a failed assertion returning with the thread still
        // joinable would call std::terminate. Without the signal, the join waits out the 60 s
        // limit.
        run.join();
        ASSERT_TRUE(running);
        EXPECT_TRUE(result.Succeeded()) << result.problem;
        EXPECT_EQ(result.output, "");
        // After Run returned only the main thread is left.
        EXPECT_EQ(Journal(), (std::vector<std::string>{"init", "run", "stop", "cleanup", "threads 1"}));
    }
}

TEST_F(ServiceHostTest, CommandsOfTheProgramDriveItsOwnRegistration)
{
    const auto install = zarv::test::RunLimited({kTestProgram, "-install"}, 60000);
    EXPECT_EQ(install.exitCode, 1);
    // 18 is the length of "OsnZarv installed\n", so only that first line is compared.
    EXPECT_EQ(install.output.substr(0, 18), "OsnZarv installed\n");
    // The lowercase name must open the service registered as OsnZarv.
    ASSERT_EQ(db->OpenService(L"osnzarv", handle), 0u);

    const auto start = zarv::test::RunLimited({kTestProgram, "-START"}, 60000);
    EXPECT_EQ(start.exitCode, 0);
    EXPECT_EQ(start.output, "");
    EXPECT_EQ(Status().currentState, kServiceRunning);

    // Running: removal stops it first.
    const auto remove = zarv::test::RunLimited({kTestProgram, "-remove"}, 60000);
    EXPECT_EQ(remove.exitCode, 1);
    EXPECT_EQ(remove.output, "OsnZarv removed.\nYou must delete the file \"" + kTestProgram + "\" yourself.\n");
    std::shared_ptr<IServiceHandle> gone;
    EXPECT_EQ(db->OpenService(L"osnzarv", gone), kErrorServiceDoesNotExist);
    std::vector<std::string> service;
    // The -install, -START and -remove runs of the same program all share the journal, so threads
    // lines are filtered out and only the service body's lines are compared.
    for (const auto& line : Journal()) {
        if (line.rfind("threads ", 0) != 0)
            service.push_back(line);
    }
    EXPECT_EQ(service, (std::vector<std::string>{"init", "run", "stop", "cleanup"}));
    // Dropping the handle keeps TearDown from querying a service that no longer exists.
    handle.reset();
}

TEST_F(ServiceHostTest, InstallAsAnotherUserThanRootIsRefused)
{
    UserAccount nobody;
    std::string problem;
    if (!LookUpUser("nobody", nobody, problem))
        GTEST_SKIP() << "no user nobody: " << problem;
    // The machine's folders as root leaves them: readable by everyone, writable by root only.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // Every folder from the database directory up to, but not including, the root gets 0755, so
    // nobody can read the folders but not write them.
    for (fs::path p = DefaultServiceDatabaseDir(); p != root.path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ProcessOptions options;
    options.capture = true;
    options.mergeStderr = false;
    options.timeLimit = std::chrono::milliseconds(60000);
    options.runAs = nobody;
    const auto result = zarv::platform::CProcessLauncher().Run(
        {"/usr/bin/env", "OSN_ZARV_ROOT=" + root.path().string(), kProductProgram, "-install"}, options);
    EXPECT_EQ(result.exitCode, 1) << result.problem << result.errorOutput;
    EXPECT_EQ(result.output, "OsnZarv failed to install. Error 5\n");
    std::shared_ptr<IServiceHandle> none;
    // The refused install must leave nothing registered.
    EXPECT_EQ(db->OpenService(L"OsnZarv", none), kErrorServiceDoesNotExist);
}

} // namespace
