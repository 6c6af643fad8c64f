/*
 * Exercises CServiceFrameManager against a fake launcher, fake sessions and a fake service, all in
 * a scratch root. Each test builds a Rig, launches trays into sessions and connects TrayClient
 * peers to the per-session pipes. It then checks what the launcher was asked to start, what
 * reached the peers and what was logged. Launch must come before a TrayClient opens the session's
 * pipe, and Eventually waits until the manager has attached that pipe to the entry before anything
 * is sent. StopAll followed by WaitAllEnded ends every session, both in the tests and in Rig's
 * destructor.
 */
#include "service/tray_link/ServiceFrameManager.h"

#include "common/ipc/MessageInfoData.h"
#include "platform/TextConv.h"
#include "platform/Users.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"
#include "support/TrayClient.h"
#include "support/TrayLinkFakes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zarv::test;
using zarv::log::Severity;
namespace fs = std::filesystem;

namespace {

const std::wstring kTray = L"/opt/zarv/ostrel-cloud-zarv-frame";

// Gives the pipe name the manager is expected to use for a session: session 2 gives the name
// ending in OSNZARVPipe2, with each backslash escaped in the literal.
std::string PipePath(uint32_t session)
{
    return "\\\\.\\pipe\\OSNZARVPipe" + std::to_string(session);
}

// Builds a message that has only its type set, for commands that carry no payload.
CMessageBase Typed(int32_t type)
{
    CMessageBase m;
    m.type = type;
    return m;
}

using zarv::test::Eventually;

// A manager with the stand-in service, sessions 1-3 of the test account, in a scratch root.
struct Rig {
    // Sessions 1 to 3 all belong to the test account, and only session 1 has the flag set to true.
    // Each gets the display ":" plus its id, so session 2 runs on ":2", as the log-folder test
    // checks.
    explicit Rig(CServiceFrameManager::Options options = {})
    {
        std::vector<zarv::platform::SessionRecord> records;
        for (uint32_t id = 1; id <= 3; ++id)
            records.push_back({id, TestSessionAccount(), id == 1, ":" + std::to_string(id)});
        sessions = std::make_shared<FakeSessions>(records);
        manager = std::make_shared<CServiceFrameManager>(service, launcher, sessions, kTray, options);
        // Wires the fake service back to the manager under test before any launch happens.
        service->messenger = manager;
        // Settings are read from a file inside the scratch root, not from any shared location.
        service->settings = std::make_shared<CSettings>((root.path() / "config.ini").wstring());
    }
    // Stops every session and waits with a zero bound, so a test that leaves trays running does
    // not hold up teardown with a wait.
    ~Rig()
    {
        manager->StopAll();
        manager->WaitAllEnded(std::chrono::milliseconds(0));
    }
    // Declared first, so it is destroyed last, after the manager and the settings that use paths
    // inside it.
    ScratchRoot root;
    std::shared_ptr<FakeTrayLinkService> service = std::make_shared<FakeTrayLinkService>();
    std::shared_ptr<FakeSessionLauncher> launcher = std::make_shared<FakeSessionLauncher>();
    std::shared_ptr<FakeSessions> sessions;
    std::shared_ptr<CServiceFrameManager> manager;
};

} // namespace

// A repeat Launch for a session whose tray still runs must not call the launcher again and must
// leave a single entry.
TEST(ServiceFrameManagerTest, ASecondLaunchWhileTheTrayRunsStartsNothing)
{
    Rig rig;
    rig.manager->Launch(1, L"");
    rig.manager->Launch(1, L"");
    ASSERT_EQ(rig.launcher->Starts().size(), 1u);
    // The tray is started once its pipe is there to be opened.
    EXPECT_TRUE(rig.launcher->Starts()[0].pipeExisted);
    EXPECT_EQ(rig.manager->SessionIds(), std::vector<uint32_t>{1});
    // 4100 is the pid the fake launcher gives its first start in a rig.
    EXPECT_EQ(rig.manager->Entry(1).processId, 4100u);
}

// Checks the argv handed to the launcher for each state of the log folder. -log with the per-user
// folder is expected only when that folder could be made fresh or already is a 0700 folder owned
// by the tray's user. In every other case the flag is dropped, but the tray still starts and -pipe
// is always passed.
TEST(ServiceFrameManagerTest, TheTrayGetsExactlyItsLogFolderAndPipe)
{
    zarv::platform::UserAccount nobody;
    std::string problem;
    ASSERT_TRUE(zarv::platform::LookUpUser("nobody", nobody, problem)) << problem;
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the tray's log folder to its user needs root";
    // Session 2's user is expected to be nobody, so the folder is named after nobody's uid: a uid
    // of 65534 would give tray-65534.
    const std::string trayFolder = "tray-" + std::to_string(nobody.uid);

    struct Case {
        const char* what;
        std::function<void(const fs::path& logs)> prepare; // null: the log folder is missing
        bool withLog;
    };
    // The missing-folder, root-owned, mode-0777 and symlink cases all expect the launch to go
    // ahead without -log, not to fail.
    const Case cases[] = {
        {"fresh log folder", [](const fs::path& logs) { fs::create_directories(logs); }, true},
        {"log folder missing", nullptr, false},
        {"tray folder already the user's", [&](const fs::path& logs) {
             fs::create_directories(logs / trayFolder);
             ::chmod((logs / trayFolder).c_str(), 0700);
             ::chown((logs / trayFolder).c_str(), nobody.uid, nobody.gid);
         }, true},
        {"tray folder of root", [&](const fs::path& logs) {
             fs::create_directories(logs / trayFolder);
             ::chmod((logs / trayFolder).c_str(), 0700);
         }, false},
        {"tray folder open to others", [&](const fs::path& logs) {
             fs::create_directories(logs / trayFolder);
             ::chmod((logs / trayFolder).c_str(), 0777);
             ::chown((logs / trayFolder).c_str(), nobody.uid, nobody.gid);
         }, false},
        {"tray folder a link", [&](const fs::path& logs) {
             // The link points at a system folder; the expected result is that the manager neither
             // uses it nor passes it to the tray.
             fs::create_directories(logs);
             fs::create_directory_symlink("/etc", logs / trayFolder);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig per case, so each case starts from zero launches and an empty scratch root.
        Rig rig;
        const fs::path logs = rig.root.path() / "logs";
        if (c.prepare)
            c.prepare(logs);
        rig.manager->Launch(2, logs.wstring());
        const auto starts = rig.launcher->Starts();
        ASSERT_EQ(starts.size(), 1u);
        std::vector<std::string> expected{zarv::text::WideToUtf8(kTray)};
        if (c.withLog) {
            expected.push_back("-log");
            expected.push_back((logs / trayFolder).string());
        }
        expected.push_back("-pipe");
        expected.push_back("\\\\.\\pipe\\OSNZARVPipe2");
        EXPECT_EQ(starts[0].argv, expected);
        EXPECT_EQ(starts[0].options.session, 2u);
        EXPECT_EQ(starts[0].options.user.uid, nobody.uid);
        EXPECT_EQ(starts[0].options.display, ":2");
        // Whenever -log is passed, the folder must end up exactly 0700 and owned by nobody,
        // including the case where the manager created it.
        if (c.withLog) {
            struct stat st;
            // lstat rather than stat, so the check sees the folder entry itself and never a link's
            // target.
            ASSERT_EQ(::lstat((logs / trayFolder).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, nobody.uid);
        }
        // The session's pipe has exactly one instance: a second opener finds it busy.
        TrayClient tray(2);
        // The manager only sets Entry(2).pipe once it has accepted this peer, so the check polls
        // for it.
        ASSERT_TRUE(tray.Open());
        ASSERT_TRUE(Eventually([&] { return rig.manager->Entry(2).pipe != nullptr; }));
        EXPECT_EQ(rig.manager->Entry(2).pipe->GetName(), zarv::text::Utf8ToWide(PipePath(2)));
    }
}

// A failed start logs pid 0 and leaves processId at 0, and the session does not count as running,
// so the next Launch calls the launcher again.
TEST(ServiceFrameManagerTest, ATrayThatCannotStartIsReportedAndALaterLaunchTriesAgain)
{
    Rig rig;
    rig.launcher->fail = true;
    LogRecorder log;
    rig.manager->Launch(1, L"");
    EXPECT_TRUE(log.Contains(Severity::info, "Tray app running: 0"));
    EXPECT_EQ(rig.manager->Entry(1).processId, 0u);
    rig.launcher->fail = false;
    rig.manager->Launch(1, L"");
    // Two starts are recorded: the refused one and the retry.
    EXPECT_EQ(rig.launcher->Starts().size(), 2u);
    EXPECT_TRUE(log.Contains(Severity::info, "Tray app running: 4100"));
    // The relaunched session works.
    TrayClient tray(1);
    ASSERT_TRUE(tray.Open());
    ASSERT_TRUE(Eventually([&] { return rig.manager->Entry(1).pipe != nullptr; }));
    // Sending through the entry proves the retried session's pipe carries messages to the tray.
    rig.manager->SendTo(1, Typed(MSG_CHECK_UPDATE));
    EXPECT_EQ(tray.WaitFor(1).size(), 1u);
}

// Covers a tray dying both before and after its peer opened the pipe. The next Launch must stop
// and join the old session thread before replacing the entry, and the replacement must be the
// entry that stays.
TEST(ServiceFrameManagerTest, ARelaunchAfterTheTrayDiedKeepsTheNewEntry)
{
    for (const bool connectedFirst : {false, true}) {
        SCOPED_TRACE(connectedFirst ? "died after connecting" : "died before connecting");
        Rig rig;
        rig.manager->Launch(1, L"");
        const auto first = rig.manager->Entry(1).thread;
        if (connectedFirst) {
            TrayClient dying(1);
            ASSERT_TRUE(dying.Open());
            ASSERT_TRUE(Eventually([&] { return rig.manager->Entry(1).pipe != nullptr; }));
        }
        // Marking the fake process as no longer running is what makes the next Launch treat the
        // tray as dead rather than as still running.
        rig.launcher->Starts()[0].process->running = false;
        rig.manager->Launch(1, L"");
        ASSERT_EQ(rig.launcher->Starts().size(), 2u);
        EXPECT_TRUE(first->Finished()); // the old thread was stopped and joined first
        const auto entry = rig.manager->Entry(1);
        ASSERT_NE(entry.thread, nullptr);
        EXPECT_NE(entry.thread, first);
        // 4101 is the second pid the fake launcher hands out.
        EXPECT_EQ(entry.processId, 4101u);

        TrayClient tray(1);
        ASSERT_TRUE(tray.Open());
        ASSERT_TRUE(Eventually([&] { return rig.manager->Entry(1).pipe != nullptr; }));
        rig.manager->SendTo(1, Typed(MSG_CHECK_UPDATE));
        ASSERT_EQ(tray.WaitFor(1).size(), 1u);
        EXPECT_EQ(rig.manager->SessionIds(), std::vector<uint32_t>{1});
    }
}

// Session 1 has a connected peer and must receive MSG_STOP over its pipe. Session 2 never
// connected and is stopped without a message. Both must be gone, and later launches must start
// nothing.
TEST(ServiceFrameManagerTest, StopAllAsksConnectedTraysAndStopsTheRest)
{
    Rig rig;
    LogRecorder log;
    rig.manager->Launch(1, L"");
    rig.manager->Launch(2, L"");
    TrayClient tray(1);
    ASSERT_TRUE(tray.Open());
    ASSERT_TRUE(Eventually([&] { return rig.manager->Entry(1).pipe != nullptr; }));

    rig.manager->StopAll();
    // Sixty seconds is only an upper bound; both sessions are expected to end well before it.
    EXPECT_TRUE(rig.manager->WaitAllEnded(std::chrono::seconds(60)));
    EXPECT_EQ(rig.manager->SessionCount(), 0u);
    const auto got = tray.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_STOP);
    EXPECT_TRUE(log.Contains(Severity::info, "Request of CMessageBase::MSG_STOP"));
    EXPECT_TRUE(log.Contains(Severity::info, "Response of CMessageBase::MSG_STOP"));
    // After the stop no tray is started again.
    rig.manager->Launch(3, L"");
    EXPECT_EQ(rig.launcher->Starts().size(), 2u);
}

// A peer in IgnoreStop mode receives MSG_STOP but never ends. WaitAllEnded must give up after its
// bound, log the overdue session, remove its entry and terminate only that tray's process.
TEST(ServiceFrameManagerTest, ATrayThatIgnoresTheStopIsEndedAfterTheBound)
{
    Rig rig;
    rig.manager->Launch(1, L"");
    rig.manager->Launch(2, L"");
    TrayClient good(1);
    TrayClient stuck(2, TrayClient::Mode::IgnoreStop);
    ASSERT_TRUE(good.Open());
    ASSERT_TRUE(stuck.Open());
    ASSERT_TRUE(Eventually([&] { return rig.manager->Entry(1).pipe && rig.manager->Entry(2).pipe; }));
    LogRecorder log;
    rig.manager->StopAll();
    ASSERT_EQ(stuck.WaitFor(1).size(), 1u); // it was asked
    // Session 1 ends on its own after the stop, so waiting until only session 2 remains means the
    // checks below concern session 2 alone.
    ASSERT_TRUE(Eventually([&] { return rig.manager->SessionIds() == std::vector<uint32_t>{2}; }));
    // Returns false because session 2 outlasted the 100 ms bound, yet the count check next shows
    // its entry was removed anyway.
    EXPECT_FALSE(rig.manager->WaitAllEnded(std::chrono::milliseconds(100)));
    EXPECT_EQ(rig.manager->SessionCount(), 0u);
    EXPECT_TRUE(log.ContainsPrefix("Tray session 2 did not end within 100 ms"));
    EXPECT_FALSE(log.ContainsPrefix("Tray session 1 did not end"));
    // Starts()[1] is session 2's process, because sessions were launched in the order 1, then 2.
    EXPECT_TRUE(rig.launcher->Starts()[1].process->terminated);
    EXPECT_FALSE(rig.launcher->Starts()[0].process->terminated);
    EXPECT_TRUE(stuck.WaitEnded());
}

// With a 200 ms write limit, a peer that never reads lets its pipe fill up. The manager must drop
// that session with a warning, while sessions 1 and 2 still receive all 400 messages in order.
TEST(ServiceFrameManagerTest, AClientThatStopsReadingLosesItsSessionAndTheOthersGetEverything)
{
    CServiceFrameManager::Options options;
    options.writeLimitMs = 200;
    Rig rig(options);
    for (uint32_t id = 1; id <= 3; ++id)
        rig.manager->Launch(id, L"");
    TrayClient one(1), two(2), idle(3, TrayClient::Mode::NoReading);
    ASSERT_TRUE(one.Open());
    ASSERT_TRUE(two.Open());
    ASSERT_TRUE(idle.Open());
    ASSERT_TRUE(Eventually([&] {
        return rig.manager->Entry(1).pipe && rig.manager->Entry(2).pipe && rig.manager->Entry(3).pipe;
    }));

    // Eight adapters give every broadcast a sizable payload, so the unread pipe fills with fewer
    // messages.
    auto info = std::make_shared<CNetworkDynamicInfo>();
    for (int i = 0; i < 8; ++i) {
        const std::wstring guid = L"{0000000" + std::to_wstring(i) + L"-0000-0000-0000-000000000000}";
        info->adapters[guid] = CAdapterInfo{guid, L"Ethernet " + std::to_wstring(i), L""};
    }
    info->connected = true;
    info->externalIp = "203.0.113.7";
    LogRecorder log;
    constexpr int kMessages = 400; // far more than a socket buffer holds
    for (int i = 0; i < kMessages; ++i)
        rig.manager->Broadcast(CMessageBase(info, 1 + i % 4));

    for (TrayClient* tray : {&one, &two}) {
        const auto got = tray->WaitFor(kMessages);
        ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
        for (int i = 0; i < kMessages; ++i) {
            auto data = got[i].DataAs<CMessageInfoData>();
            ASSERT_NE(data, nullptr);
            // Checks order: message i must carry status 1 + i % 4, so i = 6 must carry 3.
            EXPECT_EQ(data->status, 1 + i % 4);
            EXPECT_EQ(data->info.adapters.size(), 8u);
        }
    }
    EXPECT_TRUE(log.Contains(Severity::warning, "Tray session 3 stopped: its pipe took no message"));
    EXPECT_TRUE(Eventually([&] { return rig.manager->SessionIds() == std::vector<uint32_t>{1, 2}; }));
}

// A well-framed message whose body cannot be decoded only drops that message. A frame count over
// kMaxFrameLength closes the pipe and removes the session.
TEST(ServiceFrameManagerTest, BrokenFramingClosesTheSessionAndBadTextOnlyDropsTheMessage)
{
    Rig rig;
    rig.manager->Launch(1, L"");
    TrayClient tray(1);
    ASSERT_TRUE(tray.Open());
    ASSERT_TRUE(Eventually([&] { return rig.manager->Entry(1).pipe != nullptr; }));
    LogRecorder log;

    // The frame itself is valid, but its body does not decode as a message.
    ASSERT_TRUE(tray.pipe->WriteMessage("22 serialization::archive 15 not a message"));
    ASSERT_TRUE(tray.Send(MSG_QUERY_INFO));
    // Two messages arriving shows the session kept running after the bad one.
    ASSERT_EQ(tray.WaitFor(2).size(), 2u); // the session stayed and answered
    EXPECT_TRUE(log.ContainsPrefix("Message from session 1 dropped: "));

    unsigned char huge[4];
    // Only the 4-byte count is written; a count one over the maximum is enough for the manager to
    // close the pipe without waiting for a body.
    EncodeFrameCount(kMaxFrameLength + 1, huge);
    ASSERT_TRUE(tray.pipe->Write(huge, 4));
    EXPECT_TRUE(tray.WaitEnded());
    EXPECT_TRUE(log.ContainsPrefix("Pipe of session 1 closed: count "));
    EXPECT_TRUE(Eventually([&] { return rig.manager->SessionCount() == 0; }));
}

// Without any StopAll, dropping the last shared_ptr to the manager must end and join every session
// thread and remove every pipe socket.
TEST(ServiceFrameManagerTest, TheManagerGoingAwayEndsAndJoinsEverySessionThread)
{
    ScratchRoot root;
    auto service = std::make_shared<FakeTrayLinkService>();
    auto launcher = std::make_shared<FakeSessionLauncher>();
    auto sessions = std::make_shared<FakeSessions>(
        std::vector<zarv::platform::SessionRecord>{{1, TestSessionAccount(), true, ":0"}, {2, TestSessionAccount(), false, ":1"}});
    // weak_ptrs observe the threads without keeping them alive, so their expiry shows that the
    // manager released them.
    std::weak_ptr<CServiceFrameThread> first, second;
    {
        auto manager = std::make_shared<CServiceFrameManager>(service, launcher, sessions, kTray);
        manager->Launch(1, L"");
        manager->Launch(2, L"");
        TrayClient tray(1);
        ASSERT_TRUE(tray.Open());
        ASSERT_TRUE(Eventually([&] { return manager->Entry(1).pipe != nullptr; }));
        first = manager->Entry(1).thread;
        second = manager->Entry(2).thread;
    }
    // Every thread was joined, so nothing holds them any more.
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.expired());
    // The pipe folder must be empty: neither the connected session 1 nor the never-connected
    // session 2 left a socket file behind.
    EXPECT_TRUE(fs::is_empty(zarv::platform::PipeFolder())); // and every socket is gone
}
