/*
 * Keeps the tray icon, tooltip and balloon in step with the settings the host stores and the
 * statuses the service sends. The stored tray type decides visibility: a positive type shows the
 * icon and zero removes it. Type 2 also enables balloons. Once OnClose sets closed, the status,
 * menu, embedding and update handlers return at once. Menu commands change the stored settings and
 * send them to the service; the icon changes only when the service sends settings back.
 */
#include "tray/core/OsnSystemTray.h"

#include "common/config/Logging.h"
#include "tray/core/TrayTexts.h"

namespace {

// Status codes 1 to 4 pick the state images. Any other code gives the application image.
TrayImage ImageOf(int32_t status)
{
    switch (status) {
    case 1:
        return TrayImage::Connected;
    case 2:
        return TrayImage::Disconnected;
    case 3:
        return TrayImage::Ignored;
    case 4:
        return TrayImage::Retrieving;
    default:
        return TrayImage::Application;
    }
}

} // namespace

COsnSystemTray::COsnSystemTray(std::shared_ptr<CSystemTray> shell, CTrayHost& host,
                               std::shared_ptr<CUpdaterHelper> updater)
    : shell(std::move(shell)), host(host), updater(std::move(updater))
{
}

void COsnSystemTray::Create()
{
    // The icon starts removed and appears only when settings with a positive tray type arrive.
    shell->SetIconImage(image);
    shell->RemoveIcon();
    ZLOG(info) << "Tray icon created";
}

void COsnSystemTray::ApplyTrayType()
{
    const CSettingsPtr settings = host.StoredSettings();
    if (!settings || closed)
        return;
    // Read as the signed value the icon code compares: 2147483648 and above change nothing.
    const auto type = static_cast<int32_t>(settings->GetTrayType());
    if (type > 0)
        InsertIcon();
    else if (type == 0)
        DeleteIcon();
}

void COsnSystemTray::InsertIcon()
{
    // The state first: a shell may report the embedding from within ShowIcon.
    iconHidden = iconDeleted = false;
    shell->SetIconImage(image);
    shell->SetTooltip(tooltip);
    shell->ShowIcon();
    // Not embedded after ShowIcon means the icon waits for a notification area. OnEmbeddedChanged
    // clears this again.
    addPending = !shell->IsEmbedded();
}

void COsnSystemTray::DeleteIcon()
{
    addPending = false;
    // The guard keeps a second delete, for example OnClose after a type-0 setting, from removing
    // and logging twice.
    if (!iconDeleted) {
        shell->ClearBalloon();
        shell->RemoveIcon();
        ZLOG(info) << "Tray icon removed";
    }
    iconHidden = iconDeleted = true;
}

void COsnSystemTray::UpdateStatus(const CMessageInfoData& info)
{
    if (closed)
        return;
    const std::string text = zarv::tray::StatusText(info.info.externalIp, info.status);
    // Stored so that a later InsertIcon shows the newest status image.
    image = ImageOf(info.status);
    shell->SetIconImage(image);
    ShowNotificationBalloon(text, image);
    SetIconTip(text);
}

void COsnSystemTray::ShowNotificationBalloon(const std::string& text, TrayImage balloonImage)
{
    // The old balloon goes even when no new one is shown.
    shell->ClearBalloon();
    const CSettingsPtr settings = host.StoredSettings();
    // An empty text shows no balloon, as an empty balloon record does not either.
    if (!settings || settings->GetTrayType() != 2 || text.empty() || iconDeleted)
        return;
    shell->ShowBalloon(zarv::tray::LimitText(zarv::tray::kProductName, zarv::tray::kBalloonTitleLimit),
                       zarv::tray::LimitText(text, zarv::tray::kBalloonTextLimit), balloonImage, kBalloonSeconds);
}

void COsnSystemTray::SetIconTip(const std::string& text)
{
    // Stored so that InsertIcon and a re-embedding can apply it again.
    tooltip = zarv::tray::LimitText(text, zarv::tray::kTooltipLimit);
    shell->SetTooltip(tooltip);
}

void COsnSystemTray::OnCheckUpdate()
{
    if (!closed && updater)
        updater->OnCheckUpdate();
}

void COsnSystemTray::OnClose()
{
    if (closed)
        return;
    DeleteIcon();
    closed = true;
    ZLOG(info) << "Remove Tray Icon";
    // Stopping the updater ends a run in progress, such as a hanging installation.
    if (updater)
        updater->Stop();
    if (aboutOpen)
        shell->CloseAbout();
}

void COsnSystemTray::OnEmbeddedChanged(bool embedded)
{
    if (closed || iconDeleted)
        return;
    if (!embedded) {
        ZLOG(info) << "Tray icon lost its notification area";
        // The icon is still wanted. It is shown again when OnEmbeddedChanged(true) reports a
        // notification area.
        addPending = true;
        return;
    }
    ZLOG(info) << "Tray icon embedded";
    // A (re)started notification area: the display type and tooltip apply afresh.
    addPending = false;
    ApplyTrayType();
    shell->SetTooltip(tooltip);
}

MenuChecks COsnSystemTray::Checks()
{
    MenuChecks checks;
    if (const CSettingsPtr settings = host.StoredSettings()) {
        checks.logDebug = settings->IsLogDebug();
        // Only type 2 counts as showing balloons, so type 1 and any other type leave the check
        // off.
        checks.showBalloon = settings->GetTrayType() == 2;
    }
    return checks;
}

void COsnSystemTray::OnIconRightClick()
{
    if (closed)
        return;
    shell->PopupMenu(Checks());
}

void COsnSystemTray::OnMenuCommand(unsigned id)
{
    if (closed)
        return;
    switch (id) {
    case trayid::kAbout:
        // aboutOpen keeps a second About window from opening until OnAboutClosed resets it.
        if (!aboutOpen) {
            aboutOpen = true;
            shell->ShowAbout();
        }
        break;
    case trayid::kLogDebug:
        if (const CSettingsPtr settings = host.StoredSettings()) {
            // The new level takes effect locally at once through the log filter, then goes to the
            // service with the settings.
            const bool logDebug = !settings->IsLogDebug();
            settings->SetLogDebug(logDebug);
            zarv::log::SetLogFilter(logDebug);
            SendSettings(settings);
        }
        break;
    case trayid::kShowBalloon:
        if (const CSettingsPtr settings = host.StoredSettings()) {
            // The icon follows when the service sends the stored settings back.
            const unsigned type = settings->GetTrayType();
            // Only types 1 and 2 swap. Any other type, 0 included, is sent back unchanged.
            if (type == 2)
                settings->SetTrayType(1);
            else if (type == 1)
                settings->SetTrayType(2);
            SendSettings(settings);
        }
        break;
    default:
        break;
    }
}

void COsnSystemTray::SendSettings(const CSettingsPtr& settings)
{
    ZLOG(info) << "Request with CMessageBase::MSG_MODIFY_SETTINGS";
    host.Send(CMessageBase(settings));
}

void COsnSystemTray::OnAboutClosed()
{
    aboutOpen = false;
}
