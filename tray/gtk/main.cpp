// ostrel-cloud-zarv-frame: the tray program the service starts in each user session.
//   ostrel-cloud-zarv-frame -log <folder> -pipe <pipe path>
// Exit status 0 after a close (MSG_STOP, the service gone, SIGTERM, SIGHUP, SIGINT), 1 when it
// could not start.
#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/linux/ProcessLauncher.h"
#include "tray/core/OstrelCloudZarvFrameApp.h"
#include "tray/core/ProcessPipeFrames.h"
#include "tray/gtk/GtkSystemTray.h"
#include "tray/gtk/GtkUiQueue.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

namespace {

gboolean OnCloseSignal(gpointer data)
{
    if (auto app = static_cast<std::weak_ptr<COstrelCloudZarvFrameApp>*>(data)->lock())
        app->Close();
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv)
{
    // A write to a pipe whose reader is gone is an error result, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "ostrel-cloud-zarv-frame: cannot open the display\n");
        return 1;
    }
    const std::string folder = zarv::text::WideToUtf8(zarv::platform::ModuleDir());

    auto shell = std::make_shared<CGtkSystemTray>(folder);
    auto ui = std::make_shared<CGtkUiQueue>();
    FrameAppParts parts;
    parts.shell = shell;
    parts.ui = ui;
    parts.openPipe = &OpenProcessPipeFrames;
    parts.launcher = std::make_shared<zarv::platform::CProcessLauncher>();
    parts.updaterPath = folder + "/ZARVUpdater";
    auto app = std::make_shared<COstrelCloudZarvFrameApp>(parts);

    std::weak_ptr<COstrelCloudZarvFrameApp> weak = app;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        g_unix_signal_add(sig, &OnCloseSignal, &weak);

    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (app->InitInstance(arguments))
        shell->Run();
    ui->End();
    const int status = app->ExitInstance();
    app.reset();
    shell.reset();
    return status;
}
