// zarv-roam-demo --dir DIR [--agent PROGRAM]
// The roaming story with the agent as installed: builds the roaming scene (testbed/RoamScene.h)
// in DIR, installs and starts ostrel-cloud-zarv inside the scene's agent namespace (stand-in
// service database in the scene's machine root), roams office -> home -> cafe -> offline ->
// home, logs the scene's test user on, off and on again (stand-in session table), stops and
// removes the agent. Each step prints a header, waits (bounded) for the agent's
// log line of that step, then shows resolv.conf, `getent hosts www.example` with who answered,
// and the agent's log lines of the step. Exits non-zero when a step's expectation fails.
// Run it in namespaces of its own, as root:
//   unshare --net --mount zarv-roam-demo --dir /tmp/roam
#include "platform/standin/ServiceRecords.h"
#include "testbed/RoamScene.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using zarv::testbed::CRoamScene;
using zarv::testbed::FindRoamNetwork;
using zarv::testbed::RoamCloudAddresses;
using zarv::testbed::RoamNetwork;
using zarv::testbed::RoamNetworks;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kName = "www.example";
constexpr const char* kLocalResolver = "127.0.0.3";
// Hang detectors, not speed goals: the machine is small and shared.
constexpr std::chrono::seconds kStepLimit{60};
constexpr std::chrono::seconds kCommandLimit{90};
// A step has settled once the agent kept quiet this long (within the second limit).
constexpr std::chrono::milliseconds kQuiet{2500};
constexpr std::chrono::seconds kSettleLimit{20};
// The agent's log lines shown per step; the rest stays in the log file.
constexpr size_t kShownLines = 100;

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

void Header(const std::string& text)
{
    std::cout << "\n======== " << text << std::endl;
}

void Indented(const std::string& text, const std::string& prefix = "   ")
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        std::cout << prefix << line << "\n";
    std::cout.flush();
}

bool Alive(uint32_t pid, uint64_t startTime)
{
    char state = 0;
    uint64_t start = 0;
    return pid > 0 &&
           zarv::platform::standin::ParseProcStat(ReadText("/proc/" + std::to_string(pid) + "/stat"), state, start) &&
           state != 'Z' && start == startTime;
}

class RoamDemo {
public:
    RoamDemo(zarv::testbed::RoamSceneOptions options, fs::path agent)
        : user_(options.user), scene_(std::move(options)), agent_(std::move(agent))
    {
    }

    int Run()
    {
        if (const std::string why = scene_.Unavailable(); !why.empty()) {
            std::cout << "zarv-roam-demo: " << why << std::endl;
            return 2;
        }
        std::string failure = Steps();
        if (!failure.empty())
            std::cout << "\n!! FAILED: " << failure << std::endl;
        const std::string left = Undo(!failure.empty());
        if (!left.empty()) {
            std::cout << "!! left behind: " << left << std::endl;
            if (failure.empty())
                failure = left;
        }
        if (failure.empty())
            Header("Done: the agent roamed, was stopped and removed; the scene is gone");
        return failure.empty() ? 0 : 1;
    }

private:
    fs::path ProductDir() const { return scene_.MachineRoot() / "var" / "lib" / "Ostrel Cloud Zarv"; }
    fs::path ServiceDir() const { return scene_.MachineRoot() / "var" / "lib" / "zarv-platform" / "services"; }

    // The day's log files, in name order, as one text.
    std::map<fs::path, std::string> Logs() const
    {
        std::map<fs::path, std::string> logs;
        std::error_code ec;
        for (fs::directory_iterator it(ProductDir() / "log", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".log")
                logs[it->path()] = ReadText(it->path());
        return logs;
    }

    // What the log files gained since the last mark.
    std::string NewLog() const
    {
        std::string text;
        for (const auto& [path, content] : Logs()) {
            const auto it = marks_.find(path);
            const size_t from = it == marks_.end() ? 0 : it->second;
            if (content.size() > from)
                text += content.substr(from);
        }
        return text;
    }

    void Mark()
    {
        marks_.clear();
        for (const auto& [path, content] : Logs())
            marks_[path] = content.size();
    }

    // Waits until every needle showed up in the log since the mark, in order, and `also` holds.
    bool WaitFor(const std::vector<std::string>& needles, const std::function<bool()>& also = {}) const
    {
        const auto deadline = Clock::now() + kStepLimit;
        for (;;) {
            const std::string text = NewLog();
            size_t at = 0;
            bool all = true;
            for (const auto& n : needles) {
                const size_t found = text.find(n, at);
                if (found == std::string::npos) {
                    all = false;
                    break;
                }
                at = found + n.size();
            }
            if (all && (!also || also()))
                return Settled();
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // Waits until the agent has said nothing but debug lines for a little while, so that a step
    // shows the whole of its reaction and the next change starts from a settled agent.
    bool Settled() const
    {
        const auto deadline = Clock::now() + kSettleLimit;
        size_t said = Said();
        auto quietSince = Clock::now();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const size_t now = Said();
            if (now != said) {
                said = now;
                quietSince = Clock::now();
            } else if (Clock::now() - quietSince >= kQuiet) {
                return true;
            }
        }
        return true; // a chatty agent (a probe failing every second) still settles its step
    }

    // How many lines of the step are not debug lines nor a repeated probe failure.
    size_t Said() const
    {
        std::istringstream lines(NewLog());
        size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find(" debug] ") == std::string::npos && line.find(" check Request start at: ") == std::string::npos)
                ++n;
        return n;
    }

    std::string Lookup(std::string& answer) const
    {
        const auto r = scene_.RunInAgent({"getent", "hosts", kName}, std::chrono::seconds(30));
        answer = r.output;
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' '))
            answer.pop_back();
        if (!r.Succeeded())
            return "getent hosts " + std::string(kName) + " " +
                   (r.Ended() ? "exited with " + std::to_string(r.exitCode) : r.problem);
        return {};
    }

    static std::string WhoAnswered(const std::string& answer)
    {
        if (answer.rfind(RoamCloudAddresses::kMarker, 0) == 0)
            return "the cloud's filtering resolver (marker " + std::string(RoamCloudAddresses::kMarker) + ")";
        for (const auto& net : RoamNetworks())
            if (answer.rfind(net.marker, 0) == 0)
                return "the " + net.name + " network's own DNS server (marker " + net.marker + ")";
        return "nobody known";
    }

    // Shows the state a step ended in; `redirected` is what the step expects. Empty when the
    // state is the expected one.
    std::string Show(bool redirected)
    {
        const std::string resolv = ReadText(scene_.ResolvConf());
        std::cout << "-- resolv.conf:\n";
        Indented(resolv);
        std::string answer;
        std::string problem = Lookup(answer);
        std::cout << "-- getent hosts " << kName << ": " << (answer.empty() ? "(no answer)" : answer) << "\n"
                  << "-- answered by: " << WhoAnswered(answer) << std::endl;
        const bool viaLocal = resolv.find(std::string("nameserver ") + kLocalResolver) != std::string::npos;
        const RoamNetwork* net = FindRoamNetwork(scene_.Current());
        if (redirected) {
            if (!viaLocal)
                problem += (problem.empty() ? "" : "; ") + std::string("resolv.conf does not name ") + kLocalResolver;
            if (answer.rfind(RoamCloudAddresses::kMarker, 0) != 0)
                problem += (problem.empty() ? "" : "; ") + std::string("the answer is not the cloud's");
        } else {
            if (viaLocal)
                problem += (problem.empty() ? "" : "; ") + std::string("resolv.conf still names ") + kLocalResolver;
            if (net != nullptr && !scene_.IsOffline() && answer.rfind(net->marker, 0) != 0)
                problem += std::string(problem.empty() ? "" : "; ") + "the answer is not the " + net->name + " network's";
        }
        return problem;
    }

    void ShowLog()
    {
        std::cout << "-- the agent's log lines of this step (debug lines left out):\n";
        std::istringstream lines(NewLog());
        size_t shown = 0, left = 0;
        std::string lastKind;
        size_t repeats = 0;
        const auto flushRepeats = [&] {
            if (repeats > 0)
                std::cout << "   (the same line " << repeats << " more times)\n";
            repeats = 0;
        };
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" debug] ") != std::string::npos)
                continue;
            // A probe that fails every second says the same thing each time; shown once.
            const size_t text = line.find("] ");
            std::string kind = text == std::string::npos ? line : line.substr(text + 2);
            kind.erase(std::remove_if(kind.begin(), kind.end(), [](char c) { return c >= '0' && c <= '9'; }),
                       kind.end());
            if (kind == lastKind) {
                ++repeats;
                continue;
            }
            flushRepeats();
            lastKind = kind;
            if (shown < kShownLines) {
                std::cout << "   " << line << "\n";
                ++shown;
            } else {
                ++left;
            }
        }
        flushRepeats();
        if (left > 0)
            std::cout << "   (" << left << " more in the log file)\n";
        std::cout.flush();
        Mark();
    }

    std::string Agent(const std::string& command)
    {
        const auto r = scene_.RunInAgent({agent_.string(), command}, kCommandLimit);
        std::cout << "-- ostrel-cloud-zarv " << command << ":\n";
        Indented(r.output + r.errorOutput);
        if (!r.Ended())
            return "ostrel-cloud-zarv " + command + ": " + r.problem;
        return {};
    }

    // One roaming step: the scene changes, the agent's log line is awaited, the state shown.
    std::string RoamStep(const std::string& header, const std::string& network,
                         const std::vector<std::string>& needles, bool redirected)
    {
        Header(header);
        const std::string change = network.empty() ? scene_.Offline() : scene_.Roam(network);
        if (!change.empty())
            return "the scene could not change: " + change;
        const std::string wanted = redirected ? std::string("nameserver ") + kLocalResolver : std::string();
        const bool seen = WaitFor(needles, [&] {
            const bool via = ReadText(scene_.ResolvConf()).find(std::string("nameserver ") + kLocalResolver) !=
                             std::string::npos;
            return via == redirected;
        });
        std::string problem;
        if (!seen) {
            problem = "within " + std::to_string(kStepLimit.count()) + " s the log did not show";
            for (const auto& n : needles)
                problem += " \"" + n + "\"";
            problem += redirected ? " with resolv.conf redirected" : " with resolv.conf not redirected";
        }
        const std::string state = Show(redirected);
        ShowLog();
        if (!problem.empty())
            return problem + (state.empty() ? "" : "; " + state);
        return state.empty() ? std::string() : header + ": " + state;
    }

    fs::path SessionTable() const { return scene_.MachineRoot() / "var" / "lib" / "zarv-platform" / "sessions"; }

    // Writes the stand-in session table whole (a temporary file renamed over it), so its watcher
    // never reads half a table.
    bool WriteSessions(const std::string& table) const
    {
        const fs::path temp = SessionTable().string() + ".new";
        std::error_code ec;
        if (!WriteText(temp, table))
            return false;
        fs::rename(temp, SessionTable(), ec);
        return !ec;
    }

    // The test user logs on at the console (no display here) or off again. On logon the agent
    // names the user and stays redirected; on logoff it reverts every adapter and leaves the
    // local resolver running.
    std::string SessionStep(const std::string& header, bool logon)
    {
        Header(header);
        const std::string table = logon ? "1 " + user_ + " console -\n" : std::string("\n");
        std::cout << "-- session table: " << (logon ? table : std::string("(no session)\n")) << std::flush;
        if (!WriteSessions(table))
            return "writing the session table " + SessionTable().string();
        const std::vector<std::string> needles =
            logon ? std::vector<std::string>{"Current Logon user is: " + user_, "ZARV User Changed to: " + user_}
                  : std::vector<std::string>{"======== Revert DNS ======="};
        const bool seen = WaitFor(needles, [&] {
            return (ReadText(scene_.ResolvConf()).find(std::string("nameserver ") + kLocalResolver) !=
                    std::string::npos) == logon;
        });
        const std::string state = Show(logon);
        const std::vector<std::string> running = RunningServices();
        std::string services;
        for (const auto& r : running)
            services += (services.empty() ? "" : ", ") + r;
        std::cout << "-- services running: " << (services.empty() ? "none" : services) << std::endl;
        ShowLog();
        std::string problem;
        if (!seen) {
            problem = "within " + std::to_string(kStepLimit.count()) + " s the log did not show";
            for (const auto& n : needles)
                problem += " \"" + n + "\"";
        }
        if (!logon && services.find("unbound ") == std::string::npos)
            problem += (problem.empty() ? "" : "; ") + std::string("the local resolver did not stay running");
        if (!state.empty())
            problem += (problem.empty() ? "" : "; ") + state;
        return problem.empty() ? std::string() : header + ": " + problem;
    }

    std::string Steps()
    {
        Header("Scene: agent, office, home, cafe and the cloud in namespaces of their own");
        if (std::string e = scene_.SetUp(); !e.empty())
            return "setting up the scene: " + e;
        std::cout << "-- scratch folder " << scene_.Dir().string() << "\n-- machine root "
                  << scene_.MachineRoot().string() << std::endl;
        // Probes every few seconds, so that a step settles in seconds.
        const fs::path config = ProductDir() / "config.ini";
        std::string text = ReadText(config);
        const std::string section = "[ApplicationSettings]\n";
        const size_t at = text.find(section);
        if (at == std::string::npos)
            return "config.ini has no [ApplicationSettings] section";
        text.insert(at + section.size(),
                    "InternetProbeInterval=3\nInternetProbeTimeout=2\nIPProbeInterval=3\nIPProbeTimeout=2\n");
        if (!WriteText(config, text))
            return "writing " + config.string();
        std::cout << "-- config.ini:\n";
        Indented(text);

        // Nobody is logged on yet: an empty session table.
        if (!WriteSessions("\n"))
            return "writing the session table " + SessionTable().string();

        Header("Install and start the agent as a service");
        if (std::string e = Agent("-install"); !e.empty())
            return e;
        installed_ = true;
        Mark();
        if (std::string e = Agent("-start"); !e.empty())
            return e;
        if (!WaitFor({"--Thread starting..."}))
            return "the service did not start its threads within " + std::to_string(kStepLimit.count()) + " s";
        ShowLog();

        if (std::string e = RoamStep("Office: the protected network", "office", {"Intranet detected. IP: "}, false);
            !e.empty())
            return e;
        if (std::string e = RoamStep("Home: a known network", "home",
                                     {"Internet connected. IP: ", "Location Key: ", "======== Modify DNS ======="},
                                     true);
            !e.empty())
            return e;
        if (std::string e = RoamStep("Cafe: an unknown network", "cafe", {"Current Event: 4", "======== Revert DNS ======="},
                                     false);
            !e.empty())
            return e;
        if (std::string e = RoamStep("Offline: the cafe loses its way to the cloud", "", {"Internet disconnected."},
                                     false);
            !e.empty())
            return e;
        if (std::string e = RoamStep("Home again", "home", {"======== Modify DNS ======="}, true); !e.empty())
            return e;

        if (std::string e = SessionStep("The test user logs on at the console", true); !e.empty())
            return e;
        if (std::string e = SessionStep("The test user logs off", false); !e.empty())
            return e;
        if (std::string e = SessionStep("The test user logs on again", true); !e.empty())
            return e;

        Header("Stop the agent");
        if (std::string e = Agent("-stop"); !e.empty())
            return e;
        const std::string original = CRoamScene::NetworkResolvConf(*FindRoamNetwork("home"));
        const bool stopped = WaitFor({"======== Stopping Threads =======", "======== Revert DNS =======",
                                      "Service stopped"},
                                     [&] { return ReadText(scene_.ResolvConf()) == original; });
        const std::string resolv = ReadText(scene_.ResolvConf());
        std::cout << "-- resolv.conf:\n";
        Indented(resolv);
        std::cout << "-- " << (resolv == original ? "byte-identical to the home network's own"
                                                  : "!! differs from the home network's own")
                  << std::endl;
        const std::vector<std::string> running = RunningServices();
        std::cout << "-- services still running: " << (running.empty() ? "none" : "") ;
        for (const auto& s : running)
            std::cout << s << " ";
        std::cout << std::endl;
        ShowLog();
        if (!stopped)
            return "the stop did not log its stop and revert, or resolv.conf is not the home network's own";
        if (!running.empty())
            return "services still run after the stop";

        Header("Remove the agent");
        if (std::string e = Agent("-remove"); !e.empty())
            return e;
        installed_ = false;
        if (fs::exists(ServiceDir() / "OsnZarv"))
            std::cout << "-- the service's registration is still there" << std::endl;
        return {};
    }

    // The services of the stand-in database whose recorded process still runs, "<name> <pid>".
    std::vector<std::string> RunningServices() const
    {
        std::vector<std::string> running;
        std::error_code ec;
        for (fs::directory_iterator it(ServiceDir(), ec), end; !ec && it != end; it.increment(ec)) {
            const auto rec = zarv::platform::standin::ParseProcessRecord(ReadText(it->path() / "pid"));
            if (rec && Alive(rec->pid, rec->startTime))
                running.push_back(it->path().filename().string() + " " + std::to_string(rec->pid));
        }
        return running;
    }

    // After a failure: stop the agent the way it is meant to go, then end by recorded pid
    // whatever a service database still names as running; then the scene goes.
    std::string Undo(bool failed)
    {
        std::string left;
        if (failed && installed_) {
            Header("Undo: stopping and removing the agent");
            Agent("-stop");
            Agent("-remove");
        }
        for (const auto& s : RunningServices()) {
            left += "service process " + s + " (killed); ";
            std::istringstream words(s);
            std::string name;
            uint32_t pid = 0;
            words >> name >> pid;
            const auto rec = zarv::platform::standin::ParseProcessRecord(ReadText(ServiceDir() / name / "pid"));
            if (rec && rec->pid == pid && Alive(rec->pid, rec->startTime))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        // Their exit, so that the scene does not find them.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!RunningServices().empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left += scene_.TearDown();
        return left;
    }

    std::string user_;
    CRoamScene scene_;
    fs::path agent_;
    std::map<fs::path, size_t> marks_;
    bool installed_ = false;
};

int Usage()
{
    std::cerr << "usage: zarv-roam-demo --dir DIR [--agent PROGRAM]  (as root, under unshare --net --mount)\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
    zarv::testbed::RoamSceneOptions options;
    options.cloudProgram = here / "zarv-cloud";
    fs::path agent = here / "ostrel-cloud-zarv";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc)
            options.dir = argv[++i];
        else if (arg == "--agent" && i + 1 < argc)
            agent = argv[++i];
        else
            return Usage();
    }
    if (options.dir.empty())
        return Usage();
    if (::geteuid() != 0) {
        std::cout << "zarv-roam-demo needs root (namespaces, links, port 53)" << std::endl;
        return 2;
    }
    if (::access(agent.c_str(), X_OK) != 0) {
        std::cout << "zarv-roam-demo: the agent is not at " << agent.string() << std::endl;
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    RoamDemo demo(options, agent);
    return demo.Run();
}
