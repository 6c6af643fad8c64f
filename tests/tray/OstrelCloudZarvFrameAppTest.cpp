/*
 * Drives COstrelCloudZarvFrameApp end to end on fakes. The Frame fixture wires a fake shell, UI
 * queue, pipe and scripted launcher into FrameAppParts. The test thread acts as the UI thread: it
 * runs posted tasks through the fake queue. Each test pushes frames into the fake pipe and lets
 * the reader thread dispatch them. It then runs the posted UI tasks and checks the shell's state,
 * the messages written back and the log lines. The tests cover start-up, malformed input, the stop
 * exchange, closing by a broken pipe or a signal, a pipe that does not open, updater runs and
 * status folding.
 */
#include "tray/core/OstrelCloudZarvFrameApp.h"

#include "support/FakeFramePipe.h"
#include "support/FakeSystemTray.h"
#include "support/FakeTrayHost.h"
#include "support/FakeUiQueue.h"
#include "support/LogRecorder.h"
#include "support/ScriptedProcessLauncher.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zarv::test;

namespace {

// The whole core on fakes: the test thread is the UI thread.
struct Frame {
    std::shared_ptr<FakeSystemTray> shell = std::make_shared<FakeSystemTray>();
    std::shared_ptr<FakeUiQueue> ui = std::make_shared<FakeUiQueue>();
    std::shared_ptr<FakeFramePipe> pipe = std::make_shared<FakeFramePipe>();
    std::shared_ptr<ScriptedProcessLauncher> launcher = std::make_shared<ScriptedProcessLauncher>();
    std::vector<std::string> opened;
    bool pipeOpens = true;
    std::shared_ptr<COstrelCloudZarvFrameApp> app;

    Frame()
    {
        FrameAppParts parts;
        parts.shell = shell;
        parts.ui = ui;
        // The opener records every name it is asked for, so a test can check which path the
        // command line gave. Setting pipeOpens to false makes it return null, as a pipe that does
        // not open would.
        parts.openPipe = [this](const std::string& name) -> std::shared_ptr<IFramePipe> {
            opened.push_back(name);
            return pipeOpens ? pipe : nullptr;
        };
        parts.launcher = launcher;
        parts.updaterPath = "/opt/zarv/ZARVUpdater";
        app = std::make_shared<COstrelCloudZarvFrameApp>(parts);
    }
    // The pipe breaks before ExitInstance so that the reader thread's pending read fails and the
    // thread can end.
    ~Frame()
    {
        pipe->Break();
        if (app)
            app->ExitInstance();
    }
    // "-pipe" switches the parser to its pipe mode, so the following path becomes the pipe name
    // that reaches the opener.
    bool Init() { return app->InitInstance({"-pipe", "/run/zarv-platform/pipe/OSNZARVPipe1"}); }

    // Builds a connected status message with the given external IP. Status 1 shows as Connected
    // and 2 as Disconnected in the tooltip texts the tests expect.
    static CMessageBase Status(const std::string& ip, int32_t status)
    {
        auto info = std::make_shared<CNetworkDynamicInfo>();
        info->connected = true;
        info->externalIp = ip;
        return CMessageBase(info, status);
    }
};

} // namespace

TEST(OstrelCloudZarvFrameAppTest, StartsWithTheQueryAndShowsWhatTheServiceAnswers)
{
    LogRecorder log;
    Frame f;
    f.shell->SetHostRunning(true);
    ASSERT_TRUE(f.Init());
    EXPECT_EQ(f.opened, (std::vector<std::string>{"/run/zarv-platform/pipe/OSNZARVPipe1"}));
    ASSERT_TRUE(f.pipe->WaitForWritten(1));
    EXPECT_EQ(f.pipe->WrittenTypes(), (std::vector<int32_t>{MSG_QUERY_INFO}));
    // The query's whole serialized text, compared as it stands, so any change in the codec's
    // output fails here.
    EXPECT_EQ(f.pipe->Written()[0], "22 serialization::archive 15 0 0 4 0 1 -1");
    EXPECT_TRUE(log.Contains(zarv::log::info, "Request with CMessageBase::MSG_QUERY_INFO"));
    EXPECT_TRUE(log.Contains(zarv::log::info, "Tray icon created"));
    // The host runs, but the icon stays hidden because Create removes it and no settings have come
    // yet.
    EXPECT_FALSE(f.shell->visible);

    // The service's answer: settings, then the status. Nothing reaches the shell from the reader.
    f.pipe->Push(CMessageBase(TraySettings(2)));
    f.pipe->Push(Frame::Status("203.0.113.7", 1));
    // Settings and status arrive as two tasks, because posting the settings resets the status slot
    // and the next status needs a task of its own.
    ASSERT_TRUE(f.ui->RunWhenPosted(2));
    EXPECT_TRUE(f.shell->visible);
    EXPECT_EQ(f.shell->tooltip, "External IP: 203.0.113.7, Status: Connected");
    // One balloon, because tray type 2 is the only type for which ShowNotificationBalloon shows
    // one.
    EXPECT_EQ(f.shell->balloons.size(), 1u);
    ASSERT_TRUE(f.app->settings);
    EXPECT_EQ(f.app->settings->GetTrayType(), 2u);

    // A second settings message replaces the stored one; the menu follows the newest.
    f.pipe->Push(CMessageBase(TraySettings(1, true)));
    ASSERT_TRUE(f.ui->RunWhenPosted(3));
    EXPECT_TRUE(f.app->settings->IsLogDebug());
    f.app->Tray()->OnIconRightClick();
    // Log debug comes from the new settings, and showBalloon is false because the tray type is now
    // 1.
    EXPECT_EQ(f.shell->menus.back(), (MenuChecks{true, false}));
    // Toggling log debug sends the changed stored settings back as MSG_MODIFY_SETTINGS.
    f.app->Tray()->OnMenuCommand(trayid::kLogDebug);
    ASSERT_TRUE(f.pipe->WaitForWritten(2));
    EXPECT_EQ(f.pipe->WrittenTypes().back(), MSG_MODIFY_SETTINGS);
    // Counts shell calls made off the test thread. Zero means the reader thread never touched the
    // shell.
    EXPECT_EQ(f.shell->foreignThreadCalls, 0);
}

TEST(OstrelCloudZarvFrameAppTest, WrongOrMissingPayloadsAndBadTextAreDroppedAndReadingGoesOn)
{
    LogRecorder log;
    Frame f;
    ASSERT_TRUE(f.Init());
    CMessageBase settingsWithoutPayload;
    settingsWithoutPayload.type = MSG_MODIFY_SETTINGS;
    auto info = std::make_shared<CNetworkDynamicInfo>();
    CMessageBase infoAsSettings(info, 1);
    infoAsSettings.type = MSG_MODIFY_SETTINGS;
    CMessageBase statusWithoutPayload;
    statusWithoutPayload.type = MSG_NOTIFY_INFO;

    // Two good statuses frame a run of bad input: a text that fails to parse, empty and odd
    // bodies, payloads that are missing or of the wrong type, and types the dispatcher ignores.
    f.pipe->Push(Frame::Status("192.0.2.1", 1));
    f.pipe->PushText("22 serialization::archive 15 0 0 3 0 1 1 1 0\n0 1 0\ngarbage");
    f.pipe->PushBody("");
    f.pipe->PushBody(std::string("\0\0\0", 3));
    f.pipe->Push(settingsWithoutPayload);
    f.pipe->Push(infoAsSettings);
    f.pipe->Push(statusWithoutPayload);
    f.pipe->PushType(MSG_QUERY_INFO);
    f.pipe->PushType(MSG_STOP_RESPONSE);
    f.pipe->PushType(77);
    f.pipe->Push(Frame::Status("192.0.2.2", 2));
    f.pipe->PushType(MSG_CHECK_UPDATE); // the last frame: once it is posted, all were read
    // The check exits with 1, so the update request starts no installation.
    f.launcher->script = [](const std::vector<std::string>&) {
        return ScriptedProcessLauncher::Step{zarv::platform::ProcessResult::Exited(1), false};
    };
    // Nothing was posted between the two good statuses, so they fold into one task and the tooltip
    // shows the second. The update request is the other post.
    ASSERT_TRUE(f.ui->RunWhenPosted(2));
    EXPECT_EQ(f.shell->tooltip, "External IP: 192.0.2.2, Status: Disconnected");
    // Neither settings message carried a CSettings payload, so no settings were stored.
    EXPECT_FALSE(f.app->settings);
    EXPECT_FALSE(f.app->Closed());
    EXPECT_TRUE(log.ContainsPrefix("Dropped a message that does not parse"));
    EXPECT_EQ(f.ui->Posted(), 2) << "only the good statuses (folded, as the UI had not run) and the update request";
    // Only the start-up query was written: none of the received types gets an answer.
    EXPECT_EQ(f.pipe->WrittenTypes(), (std::vector<int32_t>{MSG_QUERY_INFO}));
}

TEST(OstrelCloudZarvFrameAppTest, StopIsAnsweredOnceThenTheTrayCloses)
{
    LogRecorder log;
    Frame f;
    f.shell->SetHostRunning(true);
    ASSERT_TRUE(f.Init());
    f.pipe->Push(CMessageBase(TraySettings(1)));
    // The reader answers MSG_STOP at once with MSG_STOP_RESPONSE, then stops. So the status pushed
    // after it is never dispatched.
    f.pipe->PushType(MSG_STOP);
    f.pipe->Push(Frame::Status("192.0.2.9", 1)); // after the stop: never shown
    ASSERT_TRUE(f.ui->RunWhenPosted(2));          // the settings and the close
    EXPECT_EQ(f.pipe->WrittenTypes(), (std::vector<int32_t>{MSG_QUERY_INFO, MSG_STOP_RESPONSE}));
    EXPECT_TRUE(f.app->Closed());
    EXPECT_EQ(f.shell->loopEnded, 1);
    EXPECT_FALSE(f.shell->visible);
    EXPECT_TRUE(log.Contains(zarv::log::info, "Remove Tray Icon"));
    // The tooltip stays empty because no status was shown before the stop.
    EXPECT_EQ(f.shell->tooltip, "");
    EXPECT_EQ(f.app->ExitInstance(), 0);
    // ExitInstance writes nothing more, so the stop is answered only once.
    EXPECT_EQ(f.pipe->WrittenTypes(), (std::vector<int32_t>{MSG_QUERY_INFO, MSG_STOP_RESPONSE}));
    EXPECT_EQ(f.shell->foreignThreadCalls, 0);
}

TEST(OstrelCloudZarvFrameAppTest, ABrokenPipeOrASignalClosesTheTray)
{
    // Both close paths are run with a fresh Frame each.
    for (bool broken : {true, false}) {
        SCOPED_TRACE(broken ? "broken pipe" : "signal");
        Frame f;
        ASSERT_TRUE(f.Init());
        if (broken) {
            f.pipe->Break();
            // The broken read ends the reader, and its end handler posts the close that runs here.
            ASSERT_TRUE(f.ui->RunWhenPosted(1));
        } else {
            f.app->Close(); // what the shell's signal handler runs
        }
        EXPECT_TRUE(f.app->Closed());
        EXPECT_EQ(f.shell->loopEnded, 1);
        // A second Close must not end the shell loop again.
        f.app->Close();
        EXPECT_EQ(f.shell->loopEnded, 1) << "the close runs once";
        EXPECT_EQ(f.app->ExitInstance(), 0);
        EXPECT_GE(f.pipe->Stops(), 1);
    }
}

TEST(OstrelCloudZarvFrameAppTest, APipeThatDoesNotOpenEndsTheStartWithAFailure)
{
    Frame f;
    f.pipeOpens = false;
    // Only "-log" is given, so the pipe name stays empty and the opener is asked for "" and
    // returns null.
    EXPECT_FALSE(f.app->InitInstance({"-log", "/nonexistent/zarv-logs"}));
    EXPECT_EQ(f.opened, (std::vector<std::string>{""}));
    EXPECT_NE(f.app->ExitInstance(), 0);
    EXPECT_FALSE(f.shell->visible);
}

TEST(OstrelCloudZarvFrameAppTest, AnUpdateRequestRunsTheUpdaterOffTheUiThreadAndCloseEndsIt)
{
    Frame f;
    // The check ("/justcheck") exits 0, which starts the installation. The installation hangs
    // until it is stopped.
    f.launcher->script = [](const std::vector<std::string>& argv) {
        ScriptedProcessLauncher::Step step;
        step.result = zarv::platform::ProcessResult::Exited(argv[1] == "/justcheck" ? 0 : 1);
        step.hang = argv[1] != "/justcheck";
        return step;
    };
    ASSERT_TRUE(f.Init());
    f.pipe->PushType(MSG_CHECK_UPDATE);
    ASSERT_TRUE(f.ui->RunWhenPosted(1));
    ASSERT_TRUE(f.launcher->WaitForHanging());
    // argv[1] of each call: the check, then the installation.
    EXPECT_EQ(f.launcher->Arguments(), (std::vector<std::string>{"/justcheck", "/silentall -nofreqcheck"}));
    EXPECT_EQ(f.launcher->Calls()[0].argv[0], "/opt/zarv/ZARVUpdater");

    // Breaking the pipe closes the tray, and the close stops the updater. That ends the hanging
    // installation.
    f.pipe->Break();
    ASSERT_TRUE(f.ui->RunWhenPosted(2));
    EXPECT_TRUE(f.app->Closed());
    EXPECT_EQ(f.launcher->Stopped(), 1) << "the close ended the installation run";
}

TEST(OstrelCloudZarvFrameAppTest, AFloodOfStatusesFoldsIntoTheNewestWithoutReordering)
{
    Frame f;
    f.shell->SetHostRunning(true);
    // Nothing runs on the UI side until RunPending, so statuses pile up on the pipe side.
    ASSERT_TRUE(f.Init());
    // The UI does not run meanwhile: statuses before and after the settings fold, apart.
    for (int i = 0; i < 100; ++i)
        f.pipe->Push(Frame::Status("192.0.2." + std::to_string(i), 2));
    f.pipe->Push(CMessageBase(TraySettings(2)));
    for (int i = 0; i < 100; ++i)
        f.pipe->Push(Frame::Status("198.51.100." + std::to_string(i), 1));
    // The fourth post: the settings split the statuses into two folded tasks, and the update check
    // comes last.
    f.pipe->PushType(MSG_CHECK_UPDATE);
    ASSERT_TRUE(f.ui->WaitForPosted(4));
    EXPECT_EQ(f.ui->Posted(), 4) << "statuses, settings, statuses, update check";
    f.ui->RunPending();
    EXPECT_EQ(f.shell->tooltip, "External IP: 198.51.100.99, Status: Connected");
    // The first folded task runs before any settings are stored, so it shows no balloon. Only the
    // second, with type 2 stored, does.
    ASSERT_EQ(f.shell->balloons.size(), 1u) << "the first fold came before the settings: no balloon";
    EXPECT_EQ(f.shell->balloons[0].body, "External IP: 198.51.100.99, Status: Connected");

    // At the pace of the UI, every status is shown.
    for (int i = 0; i < 3; ++i) {
        f.pipe->Push(Frame::Status("203.0.113." + std::to_string(i), 4));
        ASSERT_TRUE(f.ui->RunWhenPosted(5 + i));
    }
    EXPECT_EQ(f.shell->balloons.size(), 4u);
}
