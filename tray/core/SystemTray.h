#pragma once
// The notification-area shell as the tray logic sees it: one icon with a tooltip, balloons, the
// context menu and the About box. The shell implements CSystemTray with the toolkit; the logic
// (COsnSystemTray) implements CSystemTrayEvents and hears from the shell through it. Both run
// on the UI thread only.
#include <memory>
#include <string>

// The pictures the icon can show.
enum class TrayImage { Application, Connected, Disconnected, Retrieving, Ignored };

// Menu and dialog ids of the product's resources.
namespace trayid {
inline constexpr unsigned kAbout = 16;
inline constexpr unsigned kLogDebug = 32778;
inline constexpr unsigned kShowBalloon = 32779;
} // namespace trayid

// The check marks of the "Settings..." popup.
struct MenuChecks {
    bool logDebug = false;
    bool showBalloon = false;
    bool operator==(const MenuChecks& o) const { return logDebug == o.logDebug && showBalloon == o.showBalloon; }
};

class CSystemTrayEvents {
public:
    virtual ~CSystemTrayEvents() = default;
    // The icon got into a notification area (true) or lost it (false): a tray host started,
    // restarted or went away.
    virtual void OnEmbeddedChanged(bool embedded) = 0;
    // The user pressed the right button on the icon.
    virtual void OnIconRightClick() = 0;
    // A menu item was chosen.
    virtual void OnMenuCommand(unsigned id) = 0;
    // The About box was closed by the user or by CloseAbout.
    virtual void OnAboutClosed() = 0;
};

class CSystemTray {
public:
    virtual ~CSystemTray() = default;
    // The receiver of the shell's events; the shell keeps it weakly.
    virtual void SetEvents(std::weak_ptr<CSystemTrayEvents> events) = 0;
    // Makes the icon visible; it appears once a notification area embeds it.
    virtual void ShowIcon() = 0;
    // Takes the icon out of the notification area.
    virtual void RemoveIcon() = 0;
    // Whether a notification area currently shows the icon.
    virtual bool IsEmbedded() = 0;
    virtual void SetIconImage(TrayImage image) = 0;
    // Plain text, UTF-8; never markup.
    virtual void SetTooltip(const std::string& text) = 0;
    // One balloon at a time: showing one replaces the last. Title and body are plain text.
    virtual void ShowBalloon(const std::string& title, const std::string& body, TrayImage image,
                             unsigned timeoutSeconds) = 0;
    virtual void ClearBalloon() = 0;
    // Opens the context menu at the pointer with these check marks.
    virtual void PopupMenu(const MenuChecks& checks) = 0;
    // Opens the About box (without waiting for it to close).
    virtual void ShowAbout() = 0;
    virtual void CloseAbout() = 0;
    // Ends the UI loop; the program then shuts down.
    virtual void EndMessageLoop() = 0;
};
