/*
 * Exercises CMessageServiceDispatcher through a CServiceFrameManager wired to a
 * FakeTrayLinkService, with TrayClient ends acting as the trays of sessions 1 and 2. Rig writes
 * kConfig into a scratch root, loads it as the service's settings and can connect both trays.
 * Tests then send frames through a pipe or call Dispatch directly, and check what each tray
 * receives and what LogRecorder holds. A broadcast MSG_CHECK_UPDATE serves as a marker, so a reply
 * that reached the wrong pipe would show up before it. The settings cases check that only TrayType
 * and LogDebug values from a tray reach config.ini.
 */
#include "service/tray_link/MessageServiceDispatcher.h"

#include "common/ipc/MessageInfoData.h"
#include "service/tray_link/FrameReceiver.h"
#include "service/tray_link/ServiceFrameManager.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"
#include "support/TrayClient.h"
#include "support/TrayLinkFakes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace zarv::test;
using zarv::log::Severity;
namespace fs = std::filesystem;

namespace {

// These are the values the settings tests compare against afterwards: TrayType 1, LogDebug 0,
// TestMode 0, the server URL and the bypass list.
const char* const kConfig = "[ApplicationSettings]\n"
                            "TrayType=1\n"
                            "LogDebug=0\n"
                            "TestMode=0\n"
                            "[OSNServerInfoSection]\n"
                            "OSNServerUrl=https://cloud.example\n"
                            "[BypassIPs]\n"
                            "IPList=198.51.100.1\n";

// The message has only its type set and carries no payload.
CMessageBase Typed(int32_t type)
{
    CMessageBase m;
    m.type = type;
    return m;
}

using zarv::test::Eventually;

// The stand-in service with its settings in a scratch root and a frame manager whose
// sessions 1 and 2 have connected trays.
struct Rig {
    // The order is: write the file, load it into the service, then build the manager and make it
    // the service's messenger.
    Rig()
    {
        config = root.path() / "config.ini";
        std::ofstream(config) << kConfig;
        service->settings = std::make_shared<CSettings>(config.wstring());
        service->settings->Load(false);
        service->info->connected = true;
        // This status and this address come back inside MSG_NOTIFY_INFO replies.
        service->info->externalIp = "203.0.113.9";
        service->status = 4;
        sessions = std::make_shared<FakeSessions>(std::vector<zarv::platform::SessionRecord>{
            {1, TestSessionAccount(), true, ":0"}, {2, TestSessionAccount(), false, ":1"}});
        manager = std::make_shared<CServiceFrameManager>(service, launcher, sessions, L"/opt/tray");
        service->messenger = manager;
    }
    ~Rig()
    {
        // Every session is stopped before the members, including the tray clients, are destroyed
        // after this body.
        manager->StopAll();
        manager->WaitAllEnded(std::chrono::milliseconds(0));
    }
    // Launches and connects the trays of sessions 1 and 2.
    void ConnectBoth()
    {
        manager->Launch(1, L"");
        manager->Launch(2, L"");
        ASSERT_TRUE(one.Open());
        ASSERT_TRUE(two.Open());
        // Opening the client does not give the manager its pipe at once, so the test polls until
        // both entries have one.
        ASSERT_TRUE(Eventually([&] { return manager->Entry(1).pipe && manager->Entry(2).pipe; }));
    }
    ScratchRoot root;
    fs::path config;
    std::shared_ptr<FakeTrayLinkService> service = std::make_shared<FakeTrayLinkService>();
    std::shared_ptr<FakeSessionLauncher> launcher = std::make_shared<FakeSessionLauncher>();
    std::shared_ptr<FakeSessions> sessions;
    std::shared_ptr<CServiceFrameManager> manager;
    TrayClient one{1};
    TrayClient two{2};
};

std::vector<int32_t> Types(const std::vector<CMessageBase>& messages)
{
    std::vector<int32_t> out;
    for (const auto& m : messages)
        out.push_back(m.type);
    return out;
}

} // namespace

TEST(MessageServiceDispatcherTest, AQueryIsAnsweredWithSettingsThenStatusOnItsOwnPipeOnly)
{
    // Without status the query is answered with the settings alone.
    for (const bool hasStatus : {true, false}) {
        SCOPED_TRACE(hasStatus ? "with status" : "without a location key thread");
        Rig rig;
        rig.service->hasStatus = hasStatus;
        rig.ConnectBoth();
        LogRecorder log;
        ASSERT_TRUE(rig.one.Send(MSG_QUERY_INFO));
        const size_t replies = hasStatus ? 2 : 1;
        // The test waits for the replies before it broadcasts, so the marker must arrive after
        // them.
        ASSERT_TRUE(Eventually([&] { return rig.one.Received().size() >= replies; }));
        // A marker to both: whatever came before it on the other pipe would be a leak.
        rig.manager->Broadcast(Typed(MSG_CHECK_UPDATE));
        // Tray one expects its replies plus the marker; tray two expects only the marker, so any
        // reply that reached it would show up first.
        const auto first = rig.one.WaitFor(replies + 1);
        const auto second = rig.two.WaitFor(1);
        if (hasStatus) {
            ASSERT_EQ(Types(first), (std::vector<int32_t>{MSG_MODIFY_SETTINGS, MSG_NOTIFY_INFO, MSG_CHECK_UPDATE}));
            const auto info = first[1].DataAs<CMessageInfoData>();
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->status, 4);
            EXPECT_EQ(info->info.externalIp, "203.0.113.9");
        } else {
            ASSERT_EQ(Types(first), (std::vector<int32_t>{MSG_MODIFY_SETTINGS, MSG_CHECK_UPDATE}));
        }
        // The settings payload carries the service's server URL.
        const auto settings = first[0].DataAs<CSettings>();
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->GetServerUrl(), "https://cloud.example");
        EXPECT_EQ(Types(second), std::vector<int32_t>{MSG_CHECK_UPDATE});
        EXPECT_TRUE(log.Contains(Severity::info, "Replay of CMessageBase::MSG_QUERY_INFO"));
    }
}

TEST(MessageServiceDispatcherTest, NothingIsReadAfterTheStopResponse)
{
    Rig rig;
    rig.ConnectBoth();
    LogRecorder log;
    {
        // The service's handling of the first frame waits for this lock, so the second frame is
        // in the pipe before the session could read on.
        std::lock_guard<std::mutex> hold(rig.service->lock);
        // Both frames are sent while the lock is held.
        ASSERT_TRUE(rig.one.Send(MSG_STOP_RESPONSE));
        ASSERT_TRUE(rig.one.Send(MSG_QUERY_INFO));
    }
    // After MSG_STOP_RESPONSE the session ends without reading the queued query, and only session
    // 2 remains.
    EXPECT_TRUE(rig.one.WaitEnded());
    EXPECT_TRUE(rig.one.Received().empty());
    EXPECT_TRUE(log.Contains(Severity::info, "Response of CMessageBase::MSG_STOP"));
    EXPECT_FALSE(log.Contains(Severity::info, "Replay of CMessageBase::MSG_QUERY_INFO"));
    EXPECT_TRUE(Eventually([&] { return rig.manager->SessionIds() == std::vector<uint32_t>{2}; }));
}

TEST(MessageServiceDispatcherTest, TheServicesOwnMessagesComingBackAreIgnored)
{
    Rig rig;
    rig.ConnectBoth();
    LogRecorder log;
    // MSG_STOP, an info message, MSG_CHECK_UPDATE and the unknown type 77 are each ignored without
    // ending the session.
    ASSERT_TRUE(rig.one.Send(Typed(MSG_STOP)));
    ASSERT_TRUE(rig.one.Send(CMessageBase(rig.service->info, 1)));
    ASSERT_TRUE(rig.one.Send(Typed(MSG_CHECK_UPDATE)));
    ASSERT_TRUE(rig.one.Send(Typed(77)));
    ASSERT_TRUE(rig.one.Send(MSG_QUERY_INFO));
    // Only the query is answered, and the session is still there.
    EXPECT_EQ(Types(rig.one.WaitFor(2)), (std::vector<int32_t>{MSG_MODIFY_SETTINGS, MSG_NOTIFY_INFO}));
    EXPECT_EQ(rig.manager->SessionIds(), (std::vector<uint32_t>{1, 2}));
    std::vector<std::string> messages;
    // Only records at info or above are collected.
    for (const auto& r : log.Records())
        if (r.severity >= Severity::info)
            messages.push_back(r.message);
    EXPECT_EQ(messages, std::vector<std::string>{"Replay of CMessageBase::MSG_QUERY_INFO"});
}

TEST(MessageServiceDispatcherTest, OnlyTrayTypeAndLogDebugOfATraysSettingsReachTheFile)
{
    struct Case {
        const char* what;
        std::function<CSettingsPtr(const fs::path& root)> build; // null: no payload
        std::string trayType;                                    // in the file afterwards
        std::string logDebug;
        bool warned;
    };
    // The service's own settings as the tray received them, changed by `edit`.
    auto fromFile = [](std::function<void(CSettings::Tree&)> edit, const std::string& path = {}) {
        return [edit, path](const fs::path& root) {
            // With no path given the payload names the service's own config.ini; with a path it
            // names another file, which must not be written.
            auto s = std::make_shared<CSettings>(path.empty() ? (root / "config.ini").wstring()
                                                              : (root / path).wstring());
            auto own = std::make_shared<CSettings>((root / "config.ini").wstring());
            own->Load(false);
            auto tree = own->GetTree();
            edit(tree);
            s->SetTree(tree);
            return s;
        };
    };
    auto put = [](const char* key, const char* value) {
        return [key, value](CSettings::Tree& t) { t.put(std::string("ApplicationSettings.") + key, value); };
    };
    // Accepted values are TrayType 2 and LogDebug "true". Allowed keys still apply when something
    // else in the same payload is refused with a warning, as the foreign path and server url cases
    // show. Bad values, other keys and a missing payload leave the file's values as they were.
    const Case cases[] = {
        {"the menu's change", fromFile(put("TrayType", "2")), "2", "0", false},
        {"debug logging on", fromFile(put("LogDebug", "true")), "1", "true", false},
        {"foreign path", fromFile(put("TrayType", "2"), "etc/cron.d/zarv"), "2", "0", true},
        {"server url", fromFile([](CSettings::Tree& t) {
             t.put("OSNServerInfoSection.OSNServerUrl", "https://evil.example");
             t.put("ApplicationSettings.TrayType", "2");
         }), "2", "0", true},
        {"bypass list and test mode", fromFile([](CSettings::Tree& t) {
             t.put("BypassIPs.IPList", "0.0.0.0-255.255.255.255");
             t.put("ApplicationSettings.TestMode", "1");
         }), "1", "0", true},
        {"new section", fromFile([](CSettings::Tree& t) { t.put("Extra.Key", "* * * * * root cmd #"); }), "1", "0", true},
        {"TrayType 0", fromFile(put("TrayType", "0")), "1", "0", true},
        {"TrayType 3", fromFile(put("TrayType", "3")), "1", "0", true},
        {"TrayType x", fromFile(put("TrayType", "x")), "1", "0", true},
        {"LogDebug maybe", fromFile(put("LogDebug", "maybe")), "1", "0", true},
        {"no payload", nullptr, "1", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // The folder that the foreign path points into exists, so any write there would succeed
        // and be found.
        fs::create_directories(rig.root.path() / "etc" / "cron.d");
        CMessageBase message = c.build ? CMessageBase(c.build(rig.root.path())) : Typed(MSG_MODIFY_SETTINGS);
        LogRecorder log;
        // The message is dispatched directly as if it came from session 1, with no pipe involved.
        CMessageServiceDispatcher(rig.service).Dispatch(1, message);

        EXPECT_TRUE(log.Contains(Severity::info, "Notify all of sessions about CMessageBase::MSG_MODIFY_SETTINGS"));
        EXPECT_EQ(log.ContainsPrefix("Settings from the tray of session 1 ignored: "), c.warned);
        EXPECT_FALSE(fs::exists(rig.root.path() / "etc" / "cron.d" / "zarv"));
        auto saved = std::make_shared<CSettings>(rig.config.wstring());
        ASSERT_TRUE(saved->Load(false));
        auto tree = saved->GetTree();
        EXPECT_EQ(tree.get<std::string>("ApplicationSettings.TrayType"), c.trayType);
        EXPECT_EQ(tree.get<std::string>("ApplicationSettings.LogDebug"), c.logDebug);
        // Everything else is as the service wrote it.
        EXPECT_EQ(tree.get<std::string>("OSNServerInfoSection.OSNServerUrl"), "https://cloud.example");
        EXPECT_EQ(tree.get<std::string>("BypassIPs.IPList"), "198.51.100.1");
        EXPECT_EQ(tree.get<std::string>("ApplicationSettings.TestMode"), "0");
        EXPECT_FALSE(tree.get_child_optional("Extra"));
        // Only config.ini (and nothing but it) in the root besides the folders made here.
        std::vector<std::string> files;
        // Every regular file anywhere under the root is collected; config.ini must be the only
        // one.
        for (const auto& e : fs::recursive_directory_iterator(rig.root.path()))
            if (e.is_regular_file())
                files.push_back(e.path().filename().string());
        EXPECT_EQ(files, std::vector<std::string>{"config.ini"});
    }
}

TEST(MessageServiceDispatcherTest, ASettingsChangeSentThroughThePipeIsSavedFromIt)
{
    Rig rig;
    rig.ConnectBoth();
    // The payload names elsewhere.ini and changes both TrayType and the server URL.
    auto mine = std::make_shared<CSettings>((rig.root.path() / "elsewhere.ini").wstring());
    auto tree = rig.service->settings->GetTree();
    tree.put("ApplicationSettings.TrayType", "2");
    tree.put("OSNServerInfoSection.OSNServerUrl", "https://evil.example");
    mine->SetTree(tree);
    LogRecorder log;
    ASSERT_TRUE(rig.one.Send(CMessageBase(mine)));
    // The notify record marks the end of handling, so the file can be read afterwards.
    ASSERT_TRUE(Eventually([&] {
        return log.Contains(Severity::info, "Notify all of sessions about CMessageBase::MSG_MODIFY_SETTINGS");
    }));
    auto saved = std::make_shared<CSettings>(rig.config.wstring());
    ASSERT_TRUE(saved->Load(false));
    EXPECT_EQ(saved->GetTrayType(), 2u);
    EXPECT_EQ(saved->GetServerUrl(), "https://cloud.example");
    EXPECT_FALSE(fs::exists(rig.root.path() / "elsewhere.ini"));
    // The warning lists each refused item: the path and the changed key.
    EXPECT_TRUE(log.Contains(Severity::warning,
                             "Settings from the tray of session 1 ignored: path, OSNServerInfoSection.OSNServerUrl"));
}

TEST(MessageServiceDispatcherTest, AKeyChangePushesStatusToEveryTrayAndNothingWithoutOne)
{
    Rig rig;
    auto receiver = std::make_shared<CFrameReceiver>(rig.service);
    // Launched but not yet connected: nothing is sent, so the marker comes first later.
    rig.manager->Launch(1, L"");
    rig.manager->Launch(2, L"");
    // A null key sent while no tray is connected.
    receiver->OnLocationKeyChanged(nullptr);
    ASSERT_TRUE(rig.one.Open());
    ASSERT_TRUE(rig.two.Open());
    ASSERT_TRUE(Eventually([&] { return rig.manager->Entry(1).pipe && rig.manager->Entry(2).pipe; }));
    rig.manager->Broadcast(Typed(MSG_CHECK_UPDATE));

    // The key change sends MSG_NOTIFY_INFO, settings that are not null send MSG_MODIFY_SETTINGS,
    // and null settings send nothing, so each tray sees three frames counting the marker.
    receiver->OnLocationKeyChanged(std::make_shared<CLocationKey>());
    auto fresh = std::make_shared<CSettings>(rig.config.wstring());
    fresh->Load(false);
    receiver->OnSettingsChanged(fresh);
    receiver->OnSettingsChanged(nullptr);
    for (TrayClient* tray : {&rig.one, &rig.two}) {
        const auto got = tray->WaitFor(3);
        ASSERT_EQ(Types(got), (std::vector<int32_t>{MSG_CHECK_UPDATE, MSG_NOTIFY_INFO, MSG_MODIFY_SETTINGS}));
        EXPECT_EQ(got[1].DataAs<CMessageInfoData>()->status, 4);
    }
    // Once the service is gone the receiver does nothing.
    rig.service->messenger.reset();
    receiver->OnLocationKeyChanged(nullptr);
}
