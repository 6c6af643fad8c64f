// The tray link with real processes: two users made for the test, the real launcher, and the
// fake tray program (tests/faketray) started in their sessions, talking over the real pipes.
#include "platform/NamedPipe.h"
#include "platform/TextConv.h"
#include "platform/Users.h"
#include "platform/linux/ProcessLauncher.h"
#include "service/tray_link/FrameReceiver.h"
#include "service/tray_link/ServiceFrameManager.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/RunLimited.h"
#include "support/ScratchRoot.h"
#include "support/SessionUsers.h"
#include "support/TrayLinkFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zarv::test;
using zarv::log::Severity;
using zarv::platform::UserAccount;
namespace fs = std::filesystem;

namespace {

// Each test builds a Rig: two session users, a scratch root holding the tray records folder, the
// log folder and a config file, and a CServiceFrameManager wired to a CProcessLauncher and a
// FakeSessions list that gives session 1 to user a and session 2 to user b. The manager launches
// kTray into those sessions over the real pipes. The tray writes what it sees and what it receives
// into per-user run records, which the tests poll through WaitLine and read through Latest. The
// Rig destructor stops the manager's trays and then ends the launcher's programs in sessions 1, 2
// and 99, so a failed assertion leaves no tray behind.
const std::string kTray = std::string(ZARV_BINARY_DIR) + "/zarv-fake-tray";

using zarv::test::Eventually;

struct Rig {
    // The scratch root is declared before the users and the shared pointers, so it exists when the
    // body lays out its folders. The manager is built last because it needs the service with its
    // settings, the launcher and the session list.
    Rig() : a(UniqueUserName("a")), b(UniqueUserName("b"))
    {
        // The users must reach the pipes and their tray's folders below the scratch root.
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Mode 01777 is world-writable with the sticky bit. Each user's tray can create its own
        // record files there, but cannot remove another user's.
        records = root.path() / "var" / "tmp" / "zarv-fake-tray";
        fs::create_directories(records);
        ::chmod(records.c_str(), 01777);
        // The config file sits in this folder's parent, and the service settings load from it.
        logs = root.path() / "var" / "lib" / "Ostrel Cloud Zarv" / "log";
        fs::create_directories(logs);
        config = logs.parent_path() / "config.ini";
        // TrayType=1 is what every tray later reports as "msg 5 traytype 1". The server URL is
        // read back unchanged after the hostile-tray test.
        std::ofstream(config) << "[ApplicationSettings]\nTrayType=1\nLogDebug=0\n"
                                 "[OSNServerInfoSection]\nOSNServerUrl=https://cloud.example\n";
        service->settings = std::make_shared<CSettings>(config.wstring());
        service->settings->Load(false);
        // Each tray must receive this value first as "msg 3 status 4". A test changes it to show
        // that a later update reaches both trays.
        service->status = 4;
        // Session 1 is a's on display :0 and session 2 is b's on :1. The environment test expects
        // exactly these DISPLAY values.
        sessions = std::make_shared<FakeSessions>(std::vector<zarv::platform::SessionRecord>{
            {1, a.account.name, true, ":0"}, {2, b.account.name, false, ":1"}});
        manager = std::make_shared<CServiceFrameManager>(service, launcher, sessions, zarv::text::Utf8ToWide(kTray));
        // The service sends to trays through the manager. This is how CFrameReceiver calls in the
        // tests reach every running tray.
        service->messenger = manager;
    }
    ~Rig()
    {
        // Stop first and give trays up to 3000 ms to end by the handshake. Then end whatever is
        // left in sessions 1, 2 and 99; 99 is the session where the pipe test starts b's trays
        // directly.
        manager->StopAll();
        manager->WaitAllEnded(std::chrono::milliseconds(3000));
        launcher->EndSessionPrograms(1);
        launcher->EndSessionPrograms(2);
        launcher->EndSessionPrograms(99);
    }
    // Making users needs root, and the users must really exist. Otherwise the tests skip rather
    // than fail.
    bool Ready() const { return ::geteuid() == 0 && a.Made() && b.Made(); }
    void Mode(const TestUser& u, const std::string& mode)
    {
        // The mode file is named by uid, so each user's tray picks up only its own mode. Tests
        // write it before Launch.
        std::ofstream(records / ("mode-" + std::to_string(u.account.uid))) << mode;
    }
    // The latest run of the user's tray has recorded `line`.
    bool WaitLine(const TestUser& u, const std::string& line)
    {
        // Only the newest run counts. A line left by an earlier, killed tray therefore cannot
        // satisfy a wait meant for its relaunched successor.
        return Eventually([&] {
            const auto runs = TrayRecords(records, u.account.uid);
            return !runs.empty() && HasLine(runs.back(), line);
        });
    }
    std::vector<std::string> Latest(const TestUser& u)
    {
        const auto runs = TrayRecords(records, u.account.uid);
        // Empty until the user's tray has written its first run record.
        return runs.empty() ? std::vector<std::string>{} : runs.back();
    }

    ScratchRoot root;
    TestUser a, b;
    fs::path records, logs, config;
    std::shared_ptr<FakeTrayLinkService> service = std::make_shared<FakeTrayLinkService>();
    std::shared_ptr<zarv::platform::CProcessLauncher> launcher = std::make_shared<zarv::platform::CProcessLauncher>();
    std::shared_ptr<FakeSessions> sessions;
    std::shared_ptr<CServiceFrameManager> manager;
};

// Used right after the Rig is built. The skip returns from the test body, so the Rig destructor
// still runs.
#define REQUIRE_RIG(rig)                                                  \
    if (!(rig).Ready())                                                   \
    GTEST_SKIP() << "needs root and useradd to make the session users"

} // namespace

// The marker is set in the service's own environment only around the two Launch calls. The sorted
// environment comparison below fails if it leaks into either tray.
TEST(ServiceFrameManagerTest, EachTrayRunsAsItsUserWithOnlyItsSessionsEnvironment)
{
    ::setenv("ZARV_SERVICE_MARKER", "service-only", 1);
    Rig rig;
    REQUIRE_RIG(rig);
    // Only a gets an .Xauthority file owned by a. So only a's tray is expected to carry
    // XAUTHORITY, and b's environment must lack it.
    std::ofstream(rig.a.account.home / ".Xauthority") << "cookie";
    ::chown((rig.a.account.home / ".Xauthority").c_str(), rig.a.account.uid, rig.a.account.gid);
    rig.manager->Launch(1, rig.logs.wstring());
    rig.manager->Launch(2, rig.logs.wstring());
    ::unsetenv("ZARV_SERVICE_MARKER");
    // Waiting for the status message proves the tray connected and received both messages before
    // its record is read below.
    ASSERT_TRUE(rig.WaitLine(rig.a, "msg 3 status 4"));
    ASSERT_TRUE(rig.WaitLine(rig.b, "msg 3 status 4"));

    for (const auto* user : {&rig.a, &rig.b}) {
        // The session follows the FakeSessions mapping: a is in 1, b is in 2.
        const uint32_t session = user == &rig.a ? 1 : 2;
        SCOPED_TRACE(user->account.name);
        const auto lines = rig.Latest(*user);
        EXPECT_TRUE(HasLine(lines, "uid " + std::to_string(user->account.uid)));
        EXPECT_TRUE(HasLine(lines, "gid " + std::to_string(user->account.gid)));
        // The groups line must begin with the user's primary gid. The failure message prints the
        // whole recorded groups line.
        EXPECT_TRUE(HasLine(lines, "groups\t" + std::to_string(user->account.gid) + " ")) << LinesStarting(lines, "groups")[0];
        // All-zero blocked and ignored signal masks show that the tray starts with no signal
        // dispositions carried over from the service.
        EXPECT_TRUE(HasLine(lines, "sigblk\t0000000000000000"));
        EXPECT_TRUE(HasLine(lines, "sigign\t0000000000000000"));
        EXPECT_TRUE(HasLine(lines, "sid 1"));
        EXPECT_TRUE(HasLine(lines, "fd3 0"));
        const std::string trayLog = (rig.logs / ("tray-" + std::to_string(user->account.uid))).string();
        // The expected arguments are the program path, then -log with the per-uid file in the logs
        // folder, then -pipe naming the session's pipe. For example, b in session 2 gets
        // "\\.\pipe\OSNZARVPipe2".
        EXPECT_EQ(LinesStarting(lines, "arg "), (std::vector<std::string>{kTray, "-log", trayLog, "-pipe",
                                                                     "\\\\.\\pipe\\OSNZARVPipe" + std::to_string(session)}));
        std::vector<std::string> env = LinesStarting(lines, "env ");
        std::sort(env.begin(), env.end());
        const std::string home = user->account.home.string();
        // DISPLAY is the session number minus one, so 1 gives ":0" and 2 gives ":1". Both lists
        // are sorted, so the tray's reporting order does not matter, and any extra variable makes
        // them unequal.
        std::vector<std::string> expected{"DISPLAY=:" + std::to_string(session - 1), "HOME=" + home,
                                          "LOGNAME=" + user->account.name, "OSN_ZARV_ROOT=" + rig.root.path().string(),
                                          "PATH=/usr/local/bin:/usr/bin:/bin", "SHELL=/bin/sh",
                                          "USER=" + user->account.name};
        if (user == &rig.a)
            expected.push_back("XAUTHORITY=" + home + "/.Xauthority");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(env, expected);
        // Settings first, then status.
        EXPECT_EQ(LinesStarting(lines, "msg "), (std::vector<std::string>{"5 traytype 1", "3 status 4"}));
    }

    // A location key change reaches both trays.
    rig.service->status = 1;
    // With the service status now 1, the location key change must push "msg 3 status 1" through
    // the manager to both trays.
    CFrameReceiver(rig.service).OnLocationKeyChanged(nullptr);
    EXPECT_TRUE(rig.WaitLine(rig.a, "msg 3 status 1"));
    EXPECT_TRUE(rig.WaitLine(rig.b, "msg 3 status 1"));
}

TEST(ServiceFrameManagerTest, AnotherUserCannotTakeASessionsPipe)
{
    Rig rig;
    REQUIRE_RIG(rig);
    LogRecorder log;
    // In wait mode a's tray holds off connecting until the go file is written below. That leaves
    // session 1's pipe listening with no client while b tries it.
    rig.Mode(rig.a, "wait");
    rig.manager->Launch(1, rig.logs.wstring());
    // The pipe named "\\.\pipe\OSNZARVPipe1" is a socket file in the pipe folder. Its existence
    // means the manager is listening for session 1.
    const fs::path socket = zarv::platform::PipeFolder() / "OSNZARVPipe1";
    ASSERT_TRUE(Eventually([&] { return fs::exists(socket); }));

    // B runs the same tray against session 1's pipe: refused by the socket's mode, and refused
    // by the peer check once the socket is made world-writable.
    std::string problem;
    // Session 99 is not in FakeSessions. b's tray is started here by the launcher directly,
    // without going through the manager.
    zarv::platform::SessionProgramOptions asB{99, rig.b.account, ""};
    auto first = rig.launcher->StartInSession({kTray, "-pipe", "\\\\.\\pipe\\OSNZARVPipe1"}, asB, problem);
    ASSERT_NE(first, nullptr) << problem;
    // The first try fails at open, because the socket's permissions keep b out.
    ASSERT_TRUE(rig.WaitLine(rig.b, "open failed"));
    ::chmod(socket.c_str(), 0666);
    auto second = rig.launcher->StartInSession({kTray, "-pipe", "\\\\.\\pipe\\OSNZARVPipe1"}, asB, problem);
    ASSERT_NE(second, nullptr) << problem;
    // The refused tray ends without recording any message. The warning names b's uid as the
    // refused client.
    ASSERT_TRUE(rig.WaitLine(rig.b, "ended"));
    EXPECT_TRUE(LinesStarting(rig.Latest(rig.b), "msg ").empty());
    EXPECT_TRUE(log.Contains(Severity::warning,
                             "Pipe \\\\.\\pipe\\OSNZARVPipe1 refused a client of uid " + std::to_string(rig.b.account.uid)));

    // A's tray still connects to the pipe that kept waiting.
    std::ofstream(rig.records / "go") << "";
    EXPECT_TRUE(rig.WaitLine(rig.a, "msg 3 status 4"));
}

TEST(ServiceFrameManagerTest, AKilledTrayLeavesTheOtherAndALogonStartsAFreshOne)
{
    Rig rig;
    REQUIRE_RIG(rig);
    rig.manager->Launch(1, rig.logs.wstring());
    rig.manager->Launch(2, rig.logs.wstring());
    ASSERT_TRUE(rig.WaitLine(rig.a, "msg 3 status 4"));
    ASSERT_TRUE(rig.WaitLine(rig.b, "msg 3 status 4"));

    // SIGKILL lets the tray send nothing before it dies. The manager must notice the exit on its
    // own and drop session 1 from its list.
    ASSERT_EQ(::kill(static_cast<pid_t>(rig.manager->Entry(1).processId), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return rig.manager->SessionIds() == std::vector<uint32_t>{2}; }));
    // MSG_CHECK_UPDATE is recorded as "msg 6". Its arrival shows that broadcasts still reach b
    // after a's tray died.
    CMessageBase marker;
    marker.type = MSG_CHECK_UPDATE;
    rig.manager->Broadcast(marker);
    EXPECT_TRUE(rig.WaitLine(rig.b, "msg 6"));

    rig.manager->Launch(1, rig.logs.wstring());
    // A second run record for a proves a new tray process started, rather than the old one
    // reconnecting.
    ASSERT_TRUE(Eventually([&] { return TrayRecords(rig.records, rig.a.account.uid).size() == 2; }));
    EXPECT_TRUE(rig.WaitLine(rig.a, "msg 3 status 4"));
}

TEST(ServiceFrameManagerTest, ALogoffSendsTheSessionsTraySigterm)
{
    Rig rig;
    REQUIRE_RIG(rig);
    rig.manager->Launch(1, rig.logs.wstring());
    rig.manager->Launch(2, rig.logs.wstring());
    ASSERT_TRUE(rig.WaitLine(rig.a, "msg 3 status 4"));
    ASSERT_TRUE(rig.WaitLine(rig.b, "msg 3 status 4"));
    // Ending session 1's programs is the logoff. a's tray must record sigterm and leave the
    // manager's list, while b's tray gets no signal and keeps running.
    rig.launcher->EndSessionPrograms(1);
    EXPECT_TRUE(rig.WaitLine(rig.a, "sigterm"));
    EXPECT_TRUE(Eventually([&] { return rig.manager->SessionIds() == std::vector<uint32_t>{2}; }));
    EXPECT_FALSE(HasLine(rig.Latest(rig.b), "sigterm"));
    const auto process = rig.manager->Entry(2).process;
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(process->Running());
}

TEST(ServiceFrameManagerTest, AStopEndsGoodTraysByTheHandshakeAndAStuckOneAfterTheBound)
{
    // The test runs once with both trays answering the stop, and once with b ignoring it. Each
    // pass uses a fresh Rig.
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "B ignores the stop" : "both answer");
        Rig rig;
        REQUIRE_RIG(rig);
        // Set before Launch so b's tray starts already in ignore-stop mode.
        if (stuck)
            rig.Mode(rig.b, "ignore-stop");
        rig.manager->Launch(1, rig.logs.wstring());
        rig.manager->Launch(2, rig.logs.wstring());
        ASSERT_TRUE(rig.WaitLine(rig.a, "msg 3 status 4"));
        ASSERT_TRUE(rig.WaitLine(rig.b, "msg 3 status 4"));
        // The recorder starts after launch, so it counts only the stop responses.
        LogRecorder log;
        rig.manager->StopAll();
        if (stuck) {
            // A's handshake is over before the bound starts, so only B can run into it.
            ASSERT_TRUE(rig.WaitLine(rig.b, "stop ignored"));
            ASSERT_TRUE(Eventually([&] { return rig.manager->SessionIds() == std::vector<uint32_t>{2}; }));
        }
        // When b is stuck, the 2000 ms bound must run out and WaitAllEnded returns false.
        // Otherwise both trays end well within 60000 ms and it returns true.
        EXPECT_EQ(rig.manager->WaitAllEnded(std::chrono::milliseconds(stuck ? 2000 : 60000)), !stuck);
        // In both cases no session is left afterwards, so a tray that missed the bound is still
        // removed from the manager.
        EXPECT_EQ(rig.manager->SessionCount(), 0u);
        EXPECT_TRUE(rig.WaitLine(rig.a, "stop answered"));
        // Each tray that answers the stop gives one response record. The stuck tray adds none, so
        // the count is 1 when stuck and 2 otherwise.
        size_t responses = 0;
        for (const auto& r : log.Records())
            responses += r.message == "Response of CMessageBase::MSG_STOP";
        EXPECT_EQ(responses, stuck ? 1u : 2u);
        if (stuck) {
            EXPECT_TRUE(log.ContainsPrefix("Tray session 2 did not end within 2000 ms"));
            // After the bound, the stuck tray is sent SIGTERM.
            EXPECT_TRUE(rig.WaitLine(rig.b, "sigterm"));
        }
    }
}

TEST(ServiceFrameManagerTest, AHostileTrayChangesOnlyTrayType)
{
    Rig rig;
    REQUIRE_RIG(rig);
    // The folder exists, so a missing directory cannot be why the zarv file is absent. Its absence
    // comes from how the hostile settings are handled.
    fs::create_directories(rig.root.path() / "etc" / "cron.d");
    // In hostile mode a's tray sends settings of its own instead of waiting for the service's.
    rig.Mode(rig.a, "hostile");
    rig.manager->Launch(1, rig.logs.wstring());
    rig.manager->Launch(2, rig.logs.wstring());
    ASSERT_TRUE(rig.WaitLine(rig.a, "sent hostile settings"));
    ASSERT_TRUE(rig.WaitLine(rig.b, "msg 3 status 4"));
    // The hostile settings get saved, but on disk only TrayType changes, to 2. The server URL is
    // checked unchanged right after.
    ASSERT_TRUE(Eventually([&] {
        auto now = std::make_shared<CSettings>(rig.config.wstring());
        return now->Load(false) && now->GetTrayType() == 2;
    }));
    auto saved = std::make_shared<CSettings>(rig.config.wstring());
    ASSERT_TRUE(saved->Load(false));
    EXPECT_EQ(saved->GetServerUrl(), "https://cloud.example");
    EXPECT_FALSE(fs::exists(rig.root.path() / "etc" / "cron.d" / "zarv"));
    // What the configuration watch does next: the saved settings go to both trays.
    CFrameReceiver(rig.service).OnSettingsChanged(saved);
    // Both trays, including b's, which sent nothing, receive the new tray type 2.
    EXPECT_TRUE(rig.WaitLine(rig.a, "msg 5 traytype 2"));
    EXPECT_TRUE(rig.WaitLine(rig.b, "msg 5 traytype 2"));
}
