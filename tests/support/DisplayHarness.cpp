/*
 * Starts the desktop in a fixed order: Xvfb, the session bus, then optionally dunst and trayer.
 * Each runs as a BackgroundProcess and is awaited through a file it writes or a probe before the
 * next step. The first failure stops the chain and leaves its reason in problem_. SetEnv saves
 * each variable's previous value, and the destructor stops the processes in reverse order and then
 * restores the variables newest first. WaitUntil is the shared polling loop for readiness and for
 * notification counts. Notifications parses the tab-separated log that the dunst rule script
 * appends.
 */
#include "support/DisplayHarness.h"

#include "support/RunLimited.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace zarv::test {

namespace fs = std::filesystem;

namespace {

// Empty PATH entries are skipped; when PATH is unset, "/usr/bin:/bin" is searched.
bool OnPath(const std::string& tool)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

// A missing or unreadable file gives an empty string.
std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first line of a file once it is complete (ends with a newline), within `limitMs`.
std::string WaitForLine(const fs::path& file, const BackgroundProcess& writer, int limitMs = 15000)
{
    std::string line;
    WaitUntil(
        [&] {
            const std::string text = ReadFile(file);
            const auto nl = text.find('\n');
            // With no complete line yet, waiting stops only if the writer has ended; the line then
            // stays empty, which the callers treat as a failed start.
            if (nl == std::string::npos)
                return writer.Ended();
            line = text.substr(0, nl);
            return true;
        },
        limitMs);
    return line;
}

} // namespace

bool WaitUntil(const std::function<bool()>& done, int limitMs)
{
    // `done` is tested before the deadline, so a condition that already holds returns true even
    // with a limit of 0. Otherwise it is polled every 20 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string DisplayHarness::MissingTools()
{
    std::string missing;
    // All six tools are checked, so the reason lists every missing one, e.g. "missing trayer,
    // dunst (scripts/setup installs them)".
    for (const char* tool : {"Xvfb", "dbus-run-session", "trayer", "dunst", "xdotool", "import"})
        if (!OnPath(tool))
            missing += std::string(missing.empty() ? "" : ", ") + tool;
    return missing.empty() ? "" : "missing " + missing + " (scripts/setup installs them)";
}

DisplayHarness::DisplayHarness(const fs::path& work, bool trayHost, bool notifications) : work_(work)
{
    fs::create_directories(work_);
    problem_ = MissingTools();
    if (!problem_.empty())
        return;
    // Display and bus are required, and the first failure returns with problem_ set. The tray host
    // starts last; its failure is only recorded in problem_.
    if (!StartDisplay() || !StartBus())
        return;
    if (notifications && !StartNotifications())
        return;
    if (trayHost)
        StartTrayHost();
}

DisplayHarness::~DisplayHarness()
{
    // Killing the sleep process also ends the bus, so it is given up to 5 s before the object is
    // dropped. Xvfb goes last.
    trayer_.reset();
    dunst_.reset();
    if (busSleeper_ > 0)
        ::kill(busSleeper_, SIGTERM); // dbus-run-session then ends its bus and itself
    if (bus_)
        bus_->WaitForEnd(std::chrono::seconds(5));
    bus_.reset();
    xvfb_.reset();
    // Restoring newest first means a variable set twice ends up with the value saved before the
    // first change.
    for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void DisplayHarness::SetEnv(const char* name, const std::string& value)
{
    const char* old = std::getenv(name);
    // An unset variable is saved as nullopt, so the destructor unsets it again instead of writing
    // an empty value.
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
}

bool DisplayHarness::StartDisplay()
{
    const fs::path numberFile = work_ / "display";
    // A number file left from an earlier run is removed so WaitForLine cannot read a stale display
    // number.
    fs::remove(numberFile);
    // -displayfd picks a free display and writes its number; the shell gives it the file as fd 3.
    xvfb_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>\"$1\"", "sh",
        numberFile.string()});
    const std::string number = WaitForLine(numberFile, *xvfb_);
    // The line must be all digits; "1" becomes display ":1".
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        problem_ = "Xvfb did not start: " + xvfb_->Stop().output;
        return false;
    }
    display_ = ":" + number;
    SetEnv("DISPLAY", display_);
    return true;
}

bool DisplayHarness::StartBus()
{
    const fs::path addressFile = work_ / "bus";
    // The removal keeps a stale address file from being read.
    fs::remove(addressFile);
    // A session bus that starts no services by itself: a notification server is there only when
    // the harness runs one, and no accessibility bus comes up behind the tests' backs.
    const fs::path config = work_ / "session-bus.conf";
    {
        std::ofstream c(config);
        c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=/tmp</listen>\n"
             "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    }
    SetEnv("NO_AT_BRIDGE", "1");
    // The shell writes "<pid> <address>" to a .new file and renames it, so a reader never sees
    // half a line. exec keeps the pid, so that pid is the sleep process the destructor kills.
    bus_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "dbus-run-session", "--config-file=" + config.string(), "--", "/bin/sh", "-c",
        "echo \"$$ $DBUS_SESSION_BUS_ADDRESS\" > \"$1.new\" && mv \"$1.new\" \"$1\" && exec sleep 86400", "sh",
        addressFile.string()});
    const std::string line = WaitForLine(addressFile, *bus_);
    const auto space = line.find(' ');
    // A space with text after it is required: "123 unix:..." gives busSleeper_ 123 and the rest as
    // the bus address.
    if (space == std::string::npos || space + 1 >= line.size()) {
        problem_ = "dbus-run-session did not start: " + bus_->Stop().output;
        return false;
    }
    busSleeper_ = std::atoi(line.substr(0, space).c_str());
    SetEnv("DBUS_SESSION_BUS_ADDRESS", line.substr(space + 1));
    return true;
}

bool DisplayHarness::StartNotifications()
{
    const fs::path log = work_ / "notifications.log";
    const fs::path script = work_ / "log-notification.sh";
    {
        // Newlines and tabs in the body become spaces, so each notification stays one line of four
        // tab-separated fields.
        std::ofstream s(script);
        // appname summary body icon urgency; one record per line, fields apart by tabs.
        s << "#!/bin/sh\nprintf '%s\\t%s\\t%s\\t%s\\n' \"$1\" \"$2\" \"$(printf %s \"$3\" | tr '\\n\\t' '  ')\" \"$4\" >> '"
          << log.string() << "'\n";
    }
    // The rule section runs the script for every summary ("*"), so dunst must be able to execute
    // it.
    fs::permissions(script, fs::perms::owner_all);
    const fs::path config = work_ / "dunstrc";
    {
        std::ofstream c(config);
        c << "[global]\n    font = Monospace 9\n    markup = full\n    width = 360\n    origin = top-right\n"
             "    offset = 10x40\n    frame_width = 1\n\n"
             "[zarv_log]\n    summary = \"*\"\n    script = " << script.string() << "\n";
    }
    dunst_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"dunst", "-config", config.string()});
    // dunst is ready once it owns the notification name on the bus.
    const bool ready = WaitUntil([&] {
        // The probe also reports done when dunst has ended, so waiting stops early; the check
        // after the loop tells the two cases apart.
        if (dunst_->Ended())
            return true;
        auto r = RunLimited({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                             "string:org.freedesktop.Notifications"},
                            5000);
        return r.Succeeded() && r.output.find("boolean true") != std::string::npos;
    });
    if (!ready || dunst_->Ended()) {
        problem_ = "dunst did not start: " + dunst_->Stop().output;
        return false;
    }
    return true;
}

void DisplayHarness::StopTrayHost()
{
    // Dropping the process object takes the notification area away; StartTrayHost can bring it
    // back.
    trayer_.reset();
}

bool DisplayHarness::StartTrayHost()
{
    trayer_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32", "--transparent",
        "false", "--tint", "0xdddddd", "--SetDockType", "false", "--expand", "true"});
    // trayer is up once its window is there.
    const bool up = WaitUntil([&] {
        if (trayer_->Ended())
            return true;
        // Any window with class name "trayer" counts as up; a failed search counts as not yet.
        auto r = RunTool({"xdotool", "search", "--classname", "trayer"}, 5000);
        return r && !r->empty();
    });
    if (!up || trayer_->Ended()) {
        problem_ = "trayer did not start: " + trayer_->Stop().output;
        return false;
    }
    return true;
}

std::vector<DisplayHarness::Notification> DisplayHarness::Notifications() const
{
    std::vector<Notification> out;
    std::stringstream lines(ReadFile(work_ / "notifications.log"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        // resize(4) pads missing fields with empty strings and drops extra ones, so a short line
        // still gives a record.
        f.resize(4);
        out.push_back({f[0], f[1], f[2], f[3]});
    }
    return out;
}

bool DisplayHarness::WaitForNotifications(std::size_t count) const
{
    // Uses WaitUntil's default limit of 15000 ms.
    return WaitUntil([&] { return Notifications().size() >= count; });
}

fs::path DisplayHarness::Screenshot(const std::string& name) const
{
    const fs::path dir = fs::path(ZARV_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    const fs::path file = dir / (name + ".png");
    auto r = RunLimited({"import", "-display", display_, "-window", "root", file.string()}, 20000);
    // An empty path means the capture failed or left no file.
    return r.Succeeded() && fs::exists(file) ? file : fs::path();
}

std::optional<std::string> DisplayHarness::RunTool(const std::vector<std::string>& argv, int limitMs) const
{
    auto r = RunLimited(argv, limitMs);
    // Output of a failing tool is discarded; callers only see nullopt.
    if (!r.Succeeded())
        return std::nullopt;
    return r.output;
}

} // namespace zarv::test
