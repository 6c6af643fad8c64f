// The GTK shell in this process under Xvfb and trayer: the core's status reaches the real
// GtkStatusIcon as plain text.
#include "support/DisplayHarness.h"
#include "support/FakeTrayHost.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"
#include "tray/core/OsnSystemTray.h"
#include "tray/gtk/GtkSystemTray.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

using namespace zarv::test;

namespace {

// Runs the GTK main loop's pending work until `done` holds (at most 15 s).
bool PumpUntil(const std::function<bool()>& done)
{
    return WaitUntil([&] {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        return done();
    });
}

std::string Owned(gchar* text)
{
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

} // namespace

TEST(GtkSystemTrayTest, TheStatusReachesTheStatusIconAsPlainText)
{
    const std::string missing = DisplayHarness::MissingTools();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    TempDir work;
    DisplayHarness desktop(work.path(), true, false);
    ASSERT_EQ(desktop.Problem(), "");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    {
        auto shell = std::make_shared<CGtkSystemTray>(ZARV_BINARY_DIR);
        FakeTrayHost host;
        auto tray = std::make_shared<COsnSystemTray>(shell, host, nullptr);
        shell->SetEvents(tray);
        tray->Create();
        GtkStatusIcon* icon = shell->StatusIcon();
        EXPECT_FALSE(gtk_status_icon_get_visible(icon)) << "created hidden";

        host.settings = TraySettings(1);
        tray->ApplyTrayType();
        ASSERT_TRUE(PumpUntil([&] { return gtk_status_icon_is_embedded(icon); })) << "trayer embeds the icon";
        EXPECT_FALSE(tray->AddPending());

        CNetworkDynamicInfo info;
        info.externalIp = "<b>203.0.113.7</b>";
        tray->UpdateStatus(CMessageInfoData(info, 1));
        EXPECT_EQ(Owned(gtk_status_icon_get_tooltip_text(icon)), "External IP: <b>203.0.113.7</b>, Status: Connected");
        EXPECT_EQ(Owned(gtk_status_icon_get_tooltip_markup(icon)),
                  "External IP: &lt;b&gt;203.0.113.7&lt;/b&gt;, Status: Connected")
            << "set as text, never read as markup";
        PumpUntil([] { return true; });
        EXPECT_FALSE(desktop.Screenshot("gtk-status-icon").empty());

        // Restarting the notification area: the embedded signal comes back and the icon with it.
        desktop.StopTrayHost();
        ASSERT_TRUE(PumpUntil([&] { return !gtk_status_icon_is_embedded(icon); }));
        EXPECT_TRUE(tray->AddPending());
        ASSERT_TRUE(desktop.StartTrayHost());
        ASSERT_TRUE(PumpUntil([&] { return gtk_status_icon_is_embedded(icon); }));
        EXPECT_FALSE(tray->AddPending());
        EXPECT_EQ(Owned(gtk_status_icon_get_tooltip_text(icon)), "External IP: <b>203.0.113.7</b>, Status: Connected");

        // Balloons without a notification server: one warning, and the tooltip goes on.
        {
            LogRecorder log;
            host.settings = TraySettings(2);
            tray->ApplyTrayType();
            for (int32_t status : {2, 4}) {
                info.externalIp = "198.51.100.4";
                tray->UpdateStatus(CMessageInfoData(info, status));
            }
            EXPECT_EQ(shell->BalloonsShown(), 0);
            int warnings = 0;
            for (const auto& r : log.Records())
                warnings += r.severity == zarv::log::warning && r.message.rfind("Cannot show the balloon", 0) == 0;
            EXPECT_EQ(warnings, 1);
            EXPECT_EQ(Owned(gtk_status_icon_get_tooltip_text(icon)),
                      "External IP: 198.51.100.4, Status: Retrieving location key");
        }

        tray->OnClose();
        EXPECT_FALSE(gtk_status_icon_get_visible(icon));
        PumpUntil([] { return true; });
    }
    // The display goes with the harness: GTK lets go of it first.
    gdk_display_close(gdk_display_get_default());
}
