#pragma once
// The tray program as a whole: start-up from the command line (logging, icon, pipe, reader
// thread, the first query), the messages from the service applied on the UI thread, and the
// close steps, which run once whoever asks (MSG_STOP, a broken pipe, a signal). The toolkit is
// handed in: the shell, the queue to the UI thread and the pipe opener, so the same object runs
// under GTK and under the tests' fakes.
//
// InitInstance, Close, ExitInstance and the CFrameUiTarget calls run on the UI thread; the
// reader thread only posts to it.
#include "common/config/Settings.h"
#include "platform/ProcessLauncher.h"
#include "tray/core/FramePipe.h"
#include "tray/core/FramePipeThread.h"
#include "tray/core/FrameUiTarget.h"
#include "tray/core/MessageSender.h"
#include "tray/core/OsnSystemTray.h"
#include "tray/core/SystemTray.h"
#include "tray/core/TrayHost.h"
#include "tray/core/UiQueue.h"
#include "tray/core/UpdaterHelper.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FrameAppParts {
    std::shared_ptr<CSystemTray> shell;
    std::shared_ptr<IUiQueue> ui;
    // Opens the client end of the pipe; null when it cannot be opened (the pipe logs why).
    std::function<std::shared_ptr<IFramePipe>(const std::string& pipeName)> openPipe;
    // The updater: null launcher, no updates.
    std::shared_ptr<zarv::platform::IProcessLauncher> launcher;
    std::string updaterPath;
    std::chrono::milliseconds checkTimeLimit{std::chrono::minutes(5)};
    std::chrono::milliseconds installTimeLimit{std::chrono::hours(1)};
};

class COstrelCloudZarvFrameApp : public CTrayHost,
                                 public CFrameUiTarget,
                                 public std::enable_shared_from_this<COstrelCloudZarvFrameApp> {
public:
    explicit COstrelCloudZarvFrameApp(FrameAppParts parts);
    ~COstrelCloudZarvFrameApp() override;

    // Start-up with the arguments after the program name. False when the tray cannot run (the
    // pipe did not open); ExitInstance follows either way.
    bool InitInstance(const std::vector<std::string>& arguments);
    // Shut-down after the UI loop ended: the reader stopped and joined, the pipe released,
    // logging closed. The process exit status: 0 after a close, 1 when start-up failed.
    int ExitInstance();
    // The close steps, then the UI loop ends. Runs once.
    void Close();

    CSettingsPtr StoredSettings() override { return settings; }
    void Send(const CMessageBase& message) override;

    void OnSettings(const CSettingsPtr& newSettings) override;
    void OnStatus(const std::shared_ptr<CMessageInfoData>& info) override;
    void OnCheckUpdate() override;

    const std::shared_ptr<COsnSystemTray>& Tray() const { return tray; }
    bool Closed() const { return closed; }

    std::shared_ptr<CFramePipeThread> framePipeThread;
    std::shared_ptr<CMessageSender> messageSender;
    CSettingsPtr settings;

private:
    void SetUpLogging(const std::wstring& folder);

    FrameAppParts parts;
    std::shared_ptr<IFramePipe> pipe;
    std::shared_ptr<CUpdaterHelper> updater;
    std::shared_ptr<COsnSystemTray> tray;
    bool started = false;
    bool closed = false;
    bool exited = false;
};
