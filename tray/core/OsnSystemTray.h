#pragma once
// The tray's notification icon as the user sees it: hidden until the first settings, then shown
// or removed by the display type ("TrayType": 0 removed, 2 shown with balloons, any other value
// below 2147483648 shown without); the status as tooltip and, for type 2, as a balloon; the
// context menu with "Log debug info" and "Show Balloon"; the About box, one at a time; and the
// updater, started on the service's request and ended at close. The toolkit stays behind
// CSystemTray. UI thread only.
#include "common/ipc/MessageInfoData.h"
#include "tray/core/SystemTray.h"
#include "tray/core/TrayHost.h"
#include "tray/core/UpdaterHelper.h"

#include <memory>
#include <string>

class COsnSystemTray : public CSystemTrayEvents {
public:
    static constexpr unsigned kBalloonSeconds = 10;

    // `updater` may be null (no updates are run).
    COsnSystemTray(std::shared_ptr<CSystemTray> shell, CTrayHost& host, std::shared_ptr<CUpdaterHelper> updater);

    // The icon starts hidden, with the application picture.
    void Create();
    // Applies the display type of the stored settings; nothing without them.
    void ApplyTrayType();
    // MSG_NOTIFY_INFO: tooltip, picture and, for display type 2, a balloon.
    void UpdateStatus(const CMessageInfoData& info);
    // MSG_CHECK_UPDATE.
    void OnCheckUpdate();
    // The close steps: icon removed, "Remove Tray Icon", updater ended, About box closed.
    // Runs once; everything after it does nothing.
    void OnClose();

    void OnEmbeddedChanged(bool embedded) override;
    void OnIconRightClick() override;
    void OnMenuCommand(unsigned id) override;
    void OnAboutClosed() override;

    // State for the tests and the shell's checks.
    bool IconShown() const { return !iconDeleted; }
    bool AddPending() const { return addPending; }
    bool AboutOpen() const { return aboutOpen; }
    const std::string& Tooltip() const { return tooltip; }
    MenuChecks Checks();

private:
    void InsertIcon();
    void DeleteIcon();
    void ShowNotificationBalloon(const std::string& text, TrayImage image);
    void SetIconTip(const std::string& text);
    void SendSettings(const CSettingsPtr& settings);

    std::shared_ptr<CSystemTray> shell;
    CTrayHost& host;
    std::shared_ptr<CUpdaterHelper> updater;

    bool iconHidden = true;  // hidden, or removed by the program
    bool iconDeleted = true; // not in the notification area
    bool addPending = false; // shown but not embedded yet
    bool aboutOpen = false;
    bool closed = false;
    std::string tooltip;
    TrayImage image = TrayImage::Application;
};
