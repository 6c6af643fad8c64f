// The yardstick for the tray's memory: a GTK program with one visible GtkStatusIcon and nothing
// else. Ends on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

int main(int argc, char** argv)
{
    if (!gtk_init_check(&argc, &argv))
        return 1;
    // A picture of the tray's size made here, as the tray brings its own (no icon theme).
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    gdk_pixbuf_fill(picture, 0x2f6db5ff);
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(picture);
    gtk_status_icon_set_tooltip_text(icon, "bare");
    g_unix_signal_add(
        SIGTERM, [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    g_object_unref(icon);
    g_object_unref(picture);
    return 0;
}
