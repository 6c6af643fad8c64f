// Measures the tray program on a desktop of its own (Xvfb, private bus, trayer, dunst):
//   - resident memory of ostrel-cloud-zarv-frame after warm-up, beside a bare GtkStatusIcon
//     program measured in the same run;
//   - resident memory after 1,000 and 10,000 status messages, without and with balloons;
//   - status messages per second from the pipe to the tooltip (the core and GTK shell in this
//     process against a real pipe).
// Prints one line per figure. Run by scripts/measure-tray.
#include "common/config/Logging.h"
#include "common/ipc/MessageCodec.h"
#include "support/BackgroundProcess.h"
#include "support/DisplayHarness.h"
#include "support/ScratchRoot.h"
#include "support/ScriptedPipeServer.h"
#include "tray/core/OstrelCloudZarvFrameApp.h"
#include "tray/core/ProcessPipeFrames.h"
#include "tray/gtk/GtkSystemTray.h"
#include "tray/gtk/GtkUiQueue.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace zarv::test;
namespace fs = std::filesystem;

namespace {

const std::wstring kPipe = L"\\\\.\\pipe\\OSNZARVPipe1";
const std::string kPipeArg = "\\\\.\\pipe\\OSNZARVPipe1";

double RssMiB(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

std::string ReadAll(const fs::path& folder)
{
    std::string all;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path());
        all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return all;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

CMessageBase Settings(unsigned type)
{
    auto s = std::make_shared<CSettings>(L"/var/lib/Ostrel Cloud Zarv/config.ini");
    s->SetTrayType(type);
    return CMessageBase(s);
}

CMessageBase Status(int i)
{
    auto info = std::make_shared<CNetworkDynamicInfo>();
    info->externalIp = "203.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    return CMessageBase(info, 1 + i % 4);
}

// Sends `count` statuses, then a settings message the tray can only act on after them: its log
// line ("Tray icon removed") is the sign that all were shown. Then the icon comes back.
bool Batch(ScriptedPipeServer& server, const fs::path& logs, int count, unsigned type, int& removed)
{
    for (int i = 0; i < count; ++i)
        if (!server.Send(Status(i)))
            return false;
    server.Send(Settings(0));
    ++removed;
    if (!WaitUntil([&] { return Count(ReadAll(logs), "Tray icon removed") >= removed; }, 600000))
        return false;
    server.Send(Settings(type));
    return true;
}

int MeasureProgram(const fs::path& root, DisplayHarness& desktop)
{
    const fs::path logs = root / "logs";
    fs::create_directories(logs);
    // The bare icon alone, twice: the first GTK start of a machine also fills its caches.
    auto bareRss = [] {
        BackgroundProcess icon({fs::path(ZARV_BINARY_DIR) / "tests" / "zarv-bare-status-icon"});
        const int pid = icon.Pid();
        WaitUntil([] { return false; }, 2000); // warm-up
        return RssMiB(pid);
    };
    const double bareFirst = bareRss();
    const double bare = bareRss();
    ScriptedPipeServer server(kPipe);
    BackgroundProcess tray({(fs::path(ZARV_BINARY_DIR) / "ostrel-cloud-zarv-frame").string(), "-log", logs.string(),
                            "-pipe", kPipeArg});
    if (!server.WaitForClient() || !server.WaitForReceived(1)) {
        std::printf("tray did not connect\n");
        return 1;
    }
    const int pid = tray.Pid();
    server.Send(Settings(1));
    server.Send(Status(0));
    WaitUntil([&] { return Count(ReadAll(logs), "Tray icon embedded") >= 1; });
    WaitUntil([] { return false; }, 2000); // warm-up
    std::printf("rss bare GtkStatusIcon program: %.1f MiB (first start of this run: %.1f MiB)\n", bare, bareFirst);
    std::printf("rss tray after warm-up: %.1f MiB\n", RssMiB(pid));
    int removed = 0;
    for (unsigned type : {1u, 2u}) {
        server.Send(Settings(type));
        int sent = 0;
        for (int batch : {1000, 9000}) {
            const auto start = std::chrono::steady_clock::now();
            if (!Batch(server, logs, batch, type, removed)) {
                std::printf("batch did not finish\n");
                return 1;
            }
            sent += batch;
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("rss tray after %d status messages (%s): %.1f MiB (this batch %.0f messages/s)\n", sent,
                        type == 2 ? "balloons" : "no balloons", RssMiB(pid), batch / s);
        }
    }
    std::printf("balloons seen by the notification server: %zu\n", desktop.Notifications().size());
    server.SendType(MSG_STOP);
    tray.WaitForEnd(std::chrono::seconds(30));
    return 0;
}

// The same core and shell in this process, against a real pipe: status messages per second
// from the service's write to the tooltip set on the GtkStatusIcon.
int MeasureThroughput()
{
    if (!gtk_init_check(nullptr, nullptr))
        return 1;
    zarv::log::DiscardRecords();
    ScriptedPipeServer server(kPipe);
    auto shell = std::make_shared<CGtkSystemTray>(ZARV_BINARY_DIR);
    auto ui = std::make_shared<CGtkUiQueue>();
    FrameAppParts parts;
    parts.shell = shell;
    parts.ui = ui;
    parts.openPipe = &OpenProcessPipeFrames;
    auto app = std::make_shared<COstrelCloudZarvFrameApp>(parts);
    if (!app->InitInstance({"-pipe", kPipeArg}) || !server.WaitForClient())
        return 1;
    server.Send(Settings(1));
    const int count = 10000;
    const std::string last = "External IP: 203.0." + std::to_string((count - 1) / 256 % 256) + "." +
                             std::to_string((count - 1) % 256) + ", Status: " +
                             (1 + (count - 1) % 4 == 4 ? "Retrieving location key" : "Ignored");
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (int i = 0; i < count; ++i)
            server.Send(Status(i));
    });
    bool done = false;
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
        gtk_main_iteration_do(TRUE);
        gchar* tip = gtk_status_icon_get_tooltip_text(shell->StatusIcon());
        done = tip && app->Tray()->Tooltip() == last && last == tip;
        g_free(tip);
    }
    writer.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("status messages per second, pipe to tooltip: %.0f (%d in %.2f s)%s\n", count / s, count, s,
                done ? "" : " NOT FINISHED");
    app->Close();
    ui->End();
    app->ExitInstance();
    return done ? 0 : 1;
}

} // namespace

int main()
{
    const std::string missing = DisplayHarness::MissingTools();
    if (!missing.empty()) {
        std::printf("skipped: %s\n", missing.c_str());
        return 0;
    }
    ScratchRoot root;
    DisplayHarness desktop(root.path() / "desktop", true, true);
    if (!desktop.Problem().empty()) {
        std::printf("desktop: %s\n", desktop.Problem().c_str());
        return 1;
    }
    const int program = MeasureProgram(root.path(), desktop);
    const int throughput = MeasureThroughput();
    return program != 0 ? program : throughput;
}
