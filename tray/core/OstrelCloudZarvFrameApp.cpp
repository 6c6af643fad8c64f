/*
 * Runs the tray process from start to exit. InitInstance sets up logging, the updater and the tray
 * logic bound to the shell, then opens the pipe, starts the reader thread with its dispatcher and
 * asks the service for its state. Messages from the service arrive through the CFrameUiTarget
 * calls and drive the tray. Close runs the close steps once and ends the UI loop; ExitInstance
 * then stops the reader, releases the pipe and the updater and closes logging. The started, closed
 * and exited flags make each step run once and choose the exit status.
 */
#include "tray/core/OstrelCloudZarvFrameApp.h"

#include "common/config/Logging.h"
#include "platform/TextConv.h"
#include "tray/core/FrameCommandLineInfo.h"
#include "tray/core/MessageFrameDispatcher.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

COstrelCloudZarvFrameApp::COstrelCloudZarvFrameApp(FrameAppParts parts) : parts(std::move(parts)) {}

COstrelCloudZarvFrameApp::~COstrelCloudZarvFrameApp()
{
    // ExitInstance is guarded by exited, so this does nothing after an explicit call and does the
    // clean-up otherwise.
    ExitInstance();
}

void COstrelCloudZarvFrameApp::SetUpLogging(const std::wstring& folder)
{
    // Without a usable folder the tray logs nothing; everything else still works.
    const std::string path = zarv::text::WideToUtf8(folder);
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable folder from throwing; an empty folder
    // is dropped without any message.
    if (folder.empty() || !std::filesystem::is_directory(std::filesystem::path(path), ec)) {
        if (!folder.empty())
            std::fprintf(stderr, "ostrel-cloud-zarv-frame: no log folder %s: not logging\n", path.c_str());
        zarv::log::DiscardRecords();
        return;
    }
    try {
        zarv::log::InitLogging(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-cloud-zarv-frame: cannot log into %s: %s\n", path.c_str(), e.what());
        zarv::log::DiscardRecords();
    }
}

bool COstrelCloudZarvFrameApp::InitInstance(const std::vector<std::string>& arguments)
{
    CFrameCommandLineInfo commandLine;
    commandLine.Parse(arguments);
    // Logging is set up first so that every later step can write records.
    SetUpLogging(commandLine.logFolder);

    if (parts.launcher)
        updater = std::make_shared<CUpdaterHelper>(parts.launcher, parts.updaterPath, parts.checkTimeLimit,
                                                   parts.installTimeLimit);
    tray = std::make_shared<COsnSystemTray>(parts.shell, *this, updater);
    // The events are bound before Create so that the shell's first notices reach the tray.
    parts.shell->SetEvents(tray);
    tray->Create();

    pipe = parts.openPipe ? parts.openPipe(commandLine.pipeName) : nullptr;
    // started stays false, so ExitInstance returns 1 and still takes the icon away.
    if (!pipe)
        return false;

    framePipeThread = std::make_shared<CFramePipeThread>(pipe);
    messageSender = std::make_shared<CMessageSender>(pipe);
    // weak_from_this needs the app to be owned by a shared_ptr; the dispatcher and the end handler
    // keep only weak references, so neither keeps the app alive.
    std::weak_ptr<CFrameUiTarget> self = weak_from_this();
    framePipeThread->SetDispatcher(
        std::make_shared<CMessageFrameDispatcher>(parts.ui, self, messageSender, framePipeThread));
    // The reader never waits for the UI thread: its end is one more posted task.
    framePipeThread->SetEndHandler([ui = parts.ui, weak = weak_from_this()] {
        ui->Post([weak] {
            // A task that runs after the app is gone does nothing.
            if (auto app = weak.lock())
                app->Close();
        });
    });
    framePipeThread->Start();
    started = true;

    CMessageBase query;
    // Asks the service for its current settings and status, so the tray does not have to wait for
    // a change.
    query.type = MSG_QUERY_INFO;
    ZLOG(info) << "Request with CMessageBase::MSG_QUERY_INFO";
    Send(query);
    return true;
}

void COstrelCloudZarvFrameApp::Close()
{
    // MSG_STOP, a broken pipe and a signal can all lead here; a second or later call returns at
    // once.
    if (closed)
        return;
    closed = true;
    if (tray)
        tray->OnClose();
    parts.shell->EndMessageLoop();
}

int COstrelCloudZarvFrameApp::ExitInstance()
{
    // Gives 0 only when start-up succeeded and Close ran; a pipe that never opened, for example,
    // gives 1.
    if (exited)
        return started && closed ? 0 : 1;
    exited = true;
    // A start-up that failed half-way still takes its icon away and ends the updater.
    if (tray && !closed)
        tray->OnClose();
    // The reader is stopped and joined before the sender and pipe are released, so it never reads
    // from a pipe that is gone.
    if (framePipeThread) {
        framePipeThread->Stop();
        framePipeThread->Join();
    }
    settings.reset();
    messageSender.reset();
    framePipeThread.reset();
    pipe.reset();
    if (updater)
        updater->Stop();
    // Logging ends last so the steps above can still write records.
    zarv::log::ShutdownLogging();
    return started && closed ? 0 : 1;
}

void COstrelCloudZarvFrameApp::Send(const CMessageBase& message)
{
    if (messageSender)
        messageSender->Send(message);
}

void COstrelCloudZarvFrameApp::OnSettings(const CSettingsPtr& newSettings)
{
    if (closed || !newSettings)
        return;
    // The filter is applied and the settings stored before ApplyTrayType, which reads them back
    // through StoredSettings.
    zarv::log::SetLogFilter(newSettings->IsLogDebug());
    settings = newSettings;
    tray->ApplyTrayType();
}

void COstrelCloudZarvFrameApp::OnStatus(const std::shared_ptr<CMessageInfoData>& info)
{
    if (closed || !info)
        return;
    tray->UpdateStatus(*info);
}

void COstrelCloudZarvFrameApp::OnCheckUpdate()
{
    if (closed)
        return;
    tray->OnCheckUpdate();
}
