#pragma once
// The notification-area shell on GTK 3: a GtkStatusIcon (created hidden; "embedded" means a
// tray host shows it), its GtkMenu, the About box and libnotify balloons. The pictures are
// PNG files beside the executable. UI thread only; events go to the tray logic.
#include "tray/core/SystemTray.h"

#include <array>
#include <string>

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _NotifyNotification NotifyNotification;

class CGtkSystemTray : public CSystemTray {
public:
    // `iconFolder`: where the zarv-tray-*.png pictures are. Needs gtk_init to have run.
    explicit CGtkSystemTray(const std::string& iconFolder);
    ~CGtkSystemTray() override;
    CGtkSystemTray(const CGtkSystemTray&) = delete;
    CGtkSystemTray& operator=(const CGtkSystemTray&) = delete;

    void SetEvents(std::weak_ptr<CSystemTrayEvents> e) override { events = std::move(e); }
    void ShowIcon() override;
    void RemoveIcon() override;
    bool IsEmbedded() override;
    void SetIconImage(TrayImage image) override;
    void SetTooltip(const std::string& text) override;
    void ShowBalloon(const std::string& title, const std::string& body, TrayImage image,
                     unsigned timeoutSeconds) override;
    void ClearBalloon() override;
    void PopupMenu(const MenuChecks& checks) override;
    void ShowAbout() override;
    void CloseAbout() override;
    void EndMessageLoop() override;

    // Runs the GTK main loop until EndMessageLoop (at once when that came first).
    void Run();

    // For the tests that look at the real widgets.
    GtkStatusIcon* StatusIcon() const { return icon; }
    GtkWidget* AboutBox() const { return about; }
    GtkWidget* Menu() const { return menu; }
    // Balloons shown so far and whether the last show reached a notification server.
    int BalloonsShown() const { return balloonsShown; }

    // The file name of a picture.
    static const char* ImageFile(TrayImage image);

private:
    static void OnEmbedded(GtkStatusIcon*, void*, void* self);
    static void OnPopupMenu(GtkStatusIcon*, unsigned button, unsigned time, void* self);
    static void OnItem(GtkWidget* item, void* self);
    static void OnAboutResponse(GtkWidget* dialog, int response, void* self);
    static void OnAboutDestroy(GtkWidget* dialog, void* self);

    GdkPixbuf* Picture(TrayImage image);
    void BuildMenu();

    std::weak_ptr<CSystemTrayEvents> events;
    std::array<GdkPixbuf*, 5> pictures{};
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* logDebugItem = nullptr;
    GtkWidget* showBalloonItem = nullptr;
    unsigned long logDebugHandler = 0;
    unsigned long showBalloonHandler = 0;
    GtkWidget* about = nullptr;
    NotifyNotification* balloon = nullptr;
    bool notifyReady = false;
    bool notifyWarned = false;
    int balloonsShown = 0;
    unsigned menuButton = 3;
    unsigned menuTime = 0;
    bool loopRunning = false;
    bool loopEnded = false;
};
