/*
 * Implements CSystemTray with a GtkStatusIcon, a GTK menu and dialog, and libnotify notifications.
 * The constructor loads one picture per TrayImage, creates the icon hidden and builds the menu.
 * GTK signals are forwarded as CSystemTrayEvents calls to the weakly held receiver, and the
 * receiver answers through the CSystemTray methods. The object owns the icon, the menu, the
 * pictures, the About dialog and the current balloon, and the destructor releases them. Run drives
 * the GTK main loop until EndMessageLoop quits it.
 */
#include "tray/gtk/GtkSystemTray.h"

#include "common/config/Logging.h"
#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "tray/core/TrayTexts.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

namespace {

std::size_t Index(TrayImage image)
{
    // The enum's value is the slot in pictures, so the constructor's loop fills one slot per
    // picture.
    return static_cast<std::size_t>(image);
}

// A plain disc, for a picture file that is missing: the icon must still be there to click.
GdkPixbuf* FallbackPicture()
{
    // A 22 by 22 RGB image with alpha, filled with a single colour; the caller owns the reference.
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
    gdk_pixbuf_fill(p, 0x3070b0ff);
    return p;
}

std::string Version()
{
    zarv::platform::VersionInfo v;
    // Uses a built-in version string when the platform gives no version information.
    return zarv::platform::GetVersionInfo(v) ? zarv::text::WideToUtf8(v.productVersion) : std::string("1.6.19");
}

} // namespace

const char* CGtkSystemTray::ImageFile(TrayImage image)
{
    switch (image) {
    case TrayImage::Connected:
        return "zarv-tray-connected.png";
    case TrayImage::Disconnected:
        return "zarv-tray-disconnected.png";
    case TrayImage::Retrieving:
        return "zarv-tray-retrieving.png";
    case TrayImage::Ignored:
        return "zarv-tray-ignored.png";
    case TrayImage::Application:
        // Application and any value not listed share the application picture.
        break;
    }
    return "zarv-tray-application.png";
}

CGtkSystemTray::CGtkSystemTray(const std::string& iconFolder)
{
    for (TrayImage image : {TrayImage::Application, TrayImage::Connected, TrayImage::Disconnected,
                            TrayImage::Retrieving, TrayImage::Ignored}) {
        const std::string path = iconFolder + "/" + ImageFile(image);
        GError* error = nullptr;
        GdkPixbuf* p = gdk_pixbuf_new_from_file(path.c_str(), &error);
        // On a failed load the warning names the path and the slot gets the fallback, so every
        // slot holds a picture for SetIconImage and the About box.
        if (!p) {
            ZLOG(warning) << "Cannot load the icon " << path << ": " << (error ? error->message : "unknown error");
            g_clear_error(&error);
            p = FallbackPicture();
        }
        pictures[Index(image)] = p;
    }
    // Created hidden: nothing shows before the first settings say so.
    icon = gtk_status_icon_new_from_pixbuf(pictures[Index(TrayImage::Application)]);
    gtk_status_icon_set_visible(icon, FALSE);
    gtk_status_icon_set_name(icon, "ostrel-cloud-zarv-frame");
    gtk_status_icon_set_title(icon, zarv::tray::kProductName);
    // notify::embedded fires when a notification area takes or loses the icon; popup-menu is the
    // right click.
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(&CGtkSystemTray::OnEmbedded), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(&CGtkSystemTray::OnPopupMenu), this);
    // Windows without an icon of their own, such as the About box, show the application picture.
    gtk_window_set_default_icon(pictures[Index(TrayImage::Application)]);
    BuildMenu();
    // If libnotify cannot start, ShowBalloon shows nothing.
    notifyReady = notify_init(zarv::tray::kProductName);
}

CGtkSystemTray::~CGtkSystemTray()
{
    ClearBalloon();
    // Destroying the About box runs OnAboutDestroy, which still calls the events receiver if it is
    // alive.
    if (about)
        gtk_widget_destroy(about);
    if (menu)
        gtk_widget_destroy(menu);
    // The handlers are removed before the icon is released, so no signal reaches this object while
    // it is being destroyed.
    g_signal_handlers_disconnect_by_data(icon, this);
    g_object_unref(icon);
    for (GdkPixbuf* p : pictures)
        g_object_unref(p);
    // notify_uninit runs only when notify_init succeeded.
    if (notifyReady)
        notify_uninit();
}

void CGtkSystemTray::BuildMenu()
{
    menu = gtk_menu_new();
    // The menu is created floating; sinking it makes this object its owner until the destructor
    // destroys it.
    g_object_ref_sink(menu);
    GtkWidget* aboutItem = gtk_menu_item_new_with_label("About");
    // The command id is stored on the widget as object data and read back in OnItem, so one
    // handler serves every item.
    g_object_set_data(G_OBJECT(aboutItem), "zarv-id", GUINT_TO_POINTER(trayid::kAbout));
    g_signal_connect(aboutItem, "activate", G_CALLBACK(&CGtkSystemTray::OnItem), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), aboutItem);

    // The Settings item only opens its submenu and has no handler of its own.
    GtkWidget* settingsItem = gtk_menu_item_new_with_label("Settings...");
    GtkWidget* settingsMenu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(settingsItem), settingsMenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), settingsItem);

    logDebugItem = gtk_check_menu_item_new_with_label("Log debug info");
    g_object_set_data(G_OBJECT(logDebugItem), "zarv-id", GUINT_TO_POINTER(trayid::kLogDebug));
    // The handler id is kept so that PopupMenu can block it while it sets the check mark.
    logDebugHandler = g_signal_connect(logDebugItem, "activate", G_CALLBACK(&CGtkSystemTray::OnItem), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(settingsMenu), logDebugItem);

    showBalloonItem = gtk_check_menu_item_new_with_label("Show Balloon");
    g_object_set_data(G_OBJECT(showBalloonItem), "zarv-id", GUINT_TO_POINTER(trayid::kShowBalloon));
    showBalloonHandler = g_signal_connect(showBalloonItem, "activate", G_CALLBACK(&CGtkSystemTray::OnItem), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(settingsMenu), showBalloonItem);
    gtk_widget_show_all(menu);
}

void CGtkSystemTray::ShowIcon()
{
    // Visible does not yet mean shown: the icon appears only when a notification area embeds it,
    // which notify::embedded reports.
    gtk_status_icon_set_visible(icon, TRUE);
}

void CGtkSystemTray::RemoveIcon()
{
    gtk_status_icon_set_visible(icon, FALSE);
}

bool CGtkSystemTray::IsEmbedded()
{
    return gtk_status_icon_is_embedded(icon);
}

GdkPixbuf* CGtkSystemTray::Picture(TrayImage image)
{
    return pictures[Index(image)];
}

void CGtkSystemTray::SetIconImage(TrayImage image)
{
    gtk_status_icon_set_from_pixbuf(icon, Picture(image));
}

void CGtkSystemTray::SetTooltip(const std::string& text)
{
    // Plain text: an address like "<b>" is shown as it is, never read as markup.
    gtk_status_icon_set_tooltip_text(icon, text.empty() ? nullptr : text.c_str());
}

void CGtkSystemTray::ShowBalloon(const std::string& title, const std::string& body, TrayImage image,
                                 unsigned timeoutSeconds)
{
    // Any earlier balloon is closed first, so only one shows at a time, even when libnotify is not
    // ready.
    ClearBalloon();
    if (!notifyReady)
        return;
    // The body is markup to the notification server: escape it so the text stays text.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    balloon = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
    notify_notification_set_image_from_pixbuf(balloon, Picture(image));
    // Seconds become milliseconds: kBalloonSeconds 10, for example, gives 10000.
    notify_notification_set_timeout(balloon, static_cast<int>(timeoutSeconds * 1000));
    notify_notification_set_app_name(balloon, zarv::tray::kProductName);
    GError* error = nullptr;
    if (notify_notification_show(balloon, &error)) {
        ++balloonsShown;
        // A success resets the flag, so the next failure after it is logged again.
        notifyWarned = false;
        return;
    }
    // Repeated failures, for example when there is no notification server, are logged only the
    // first time.
    if (!notifyWarned) {
        ZLOG(warning) << "Cannot show the balloon: " << (error ? error->message : "no notification server");
        notifyWarned = true;
    }
    g_clear_error(&error);
    g_object_unref(balloon);
    balloon = nullptr;
}

void CGtkSystemTray::ClearBalloon()
{
    if (!balloon)
        return;
    // Already gone (expired or closed by the user) is fine.
    notify_notification_close(balloon, nullptr);
    g_object_unref(balloon);
    balloon = nullptr;
}

void CGtkSystemTray::PopupMenu(const MenuChecks& checks)
{
    // Setting a check item activates it: its handler must not hear that as the user's choice.
    g_signal_handler_block(logDebugItem, logDebugHandler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(logDebugItem), checks.logDebug);
    g_signal_handler_unblock(logDebugItem, logDebugHandler);
    g_signal_handler_block(showBalloonItem, showBalloonHandler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(showBalloonItem), checks.showBalloon);
    g_signal_handler_unblock(showBalloonItem, showBalloonHandler);
    // The button and time saved from the last popup-menu signal let GTK place and track the menu
    // for that click.
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, menuButton, menuTime);
}

void CGtkSystemTray::ShowAbout()
{
    if (about) {
        // Only one About box exists at a time: a second request raises the existing one.
        gtk_window_present(GTK_WINDOW(about));
        return;
    }
    about = gtk_dialog_new_with_buttons("About Ostrel Cloud Zarv", nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, "OK",
                                        GTK_RESPONSE_OK, nullptr);
    gtk_window_set_resizable(GTK_WINDOW(about), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(about), TRUE);
    gtk_window_set_position(GTK_WINDOW(about), GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(about), GTK_RESPONSE_OK);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(row), 14);
    // A 40 by 40 scaled copy; the image widget takes its own reference, so the copy is released
    // right after.
    GdkPixbuf* big = gdk_pixbuf_scale_simple(Picture(TrayImage::Application), 40, 40, GDK_INTERP_BILINEAR);
    GtkWidget* image = gtk_image_new_from_pixbuf(big);
    g_object_unref(big);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    const std::string first = std::string(zarv::tray::kProductName) + ", Version " + Version();
    GtkWidget* l1 = gtk_label_new(first.c_str());
    GtkWidget* l2 = gtk_label_new("Safe name resolution wherever you are");
    gtk_label_set_xalign(GTK_LABEL(l1), 0);
    gtk_label_set_xalign(GTK_LABEL(l2), 0);
    gtk_box_pack_start(GTK_BOX(lines), l1, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(lines), l2, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), lines, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(about))), row, TRUE, TRUE, 0);

    // Any response, including closing the window, destroys the dialog; the destroy handler then
    // clears about and tells the receiver.
    g_signal_connect(about, "response", G_CALLBACK(&CGtkSystemTray::OnAboutResponse), this);
    g_signal_connect(about, "destroy", G_CALLBACK(&CGtkSystemTray::OnAboutDestroy), this);
    gtk_widget_show_all(about);
    gtk_window_present(GTK_WINDOW(about));
}

void CGtkSystemTray::CloseAbout()
{
    if (about)
        gtk_widget_destroy(about);
}

void CGtkSystemTray::EndMessageLoop()
{
    // The flag is set even before Run starts, so a close during start-up makes Run return at once
    // instead of entering a loop that nothing would end.
    loopEnded = true;
    if (loopRunning)
        gtk_main_quit();
}

void CGtkSystemTray::Run()
{
    if (loopEnded)
        return;
    // loopRunning tells EndMessageLoop whether gtk_main_quit has a loop to quit.
    loopRunning = true;
    gtk_main();
    loopRunning = false;
}

void CGtkSystemTray::OnEmbedded(GtkStatusIcon* statusIcon, void*, void* self)
{
    auto* tray = static_cast<CGtkSystemTray*>(self);
    // The current embedded state is read here, so both true and false arrive through this one
    // handler.
    if (auto e = tray->events.lock())
        e->OnEmbeddedChanged(gtk_status_icon_is_embedded(statusIcon));
}

void CGtkSystemTray::OnPopupMenu(GtkStatusIcon*, unsigned button, unsigned time, void* self)
{
    auto* tray = static_cast<CGtkSystemTray*>(self);
    tray->menuButton = button;
    tray->menuTime = time;
    if (auto e = tray->events.lock())
        e->OnIconRightClick();
}

void CGtkSystemTray::OnItem(GtkWidget* item, void* self)
{
    auto* tray = static_cast<CGtkSystemTray*>(self);
    // Each item carries the id it got in BuildMenu, and the value reaches the receiver unchanged.
    const unsigned id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "zarv-id"));
    if (auto e = tray->events.lock())
        e->OnMenuCommand(id);
}

void CGtkSystemTray::OnAboutResponse(GtkWidget* dialog, int, void*)
{
    gtk_widget_destroy(dialog);
}

void CGtkSystemTray::OnAboutDestroy(GtkWidget*, void* self)
{
    auto* tray = static_cast<CGtkSystemTray*>(self);
    // Cleared before the receiver is told, so a CloseAbout or ShowAbout that it makes finds no
    // box.
    tray->about = nullptr;
    if (auto e = tray->events.lock())
        e->OnAboutClosed();
}
