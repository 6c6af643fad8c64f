// zarv-scene --dir DIR [--cloud PROGRAM]
// zarv-scene --clean DIR   ends what a scene in DIR recorded and left running (its owner died)
// Sets up the roaming scene (testbed/RoamScene.h) in DIR, prints its paths and "READY", then
// takes one command per line on standard input until "quit", end of input, SIGTERM or SIGINT,
// and tears the scene down:
//   roam <office|home|cafe>   offline   paths   processes
//   exec <program> [args...]  runs it in the agent's namespaces and prints its output
//   ctl <words...>            zarv-cloud ctl against the scene's cloud
// Each command ends with a line "OK" or "FAILED: <why>". Run it in namespaces of its own:
//   unshare --net --mount zarv-scene --dir /tmp/scene
#include "testbed/RoamScene.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

int Usage()
{
    std::cerr << "usage: zarv-scene --dir DIR [--cloud PROGRAM]  (under unshare --net --mount)\n"
                 "       zarv-scene --clean DIR\n";
    return 2;
}

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

void Done(const std::string& problems)
{
    if (problems.empty()) {
        std::cout << "OK" << std::endl;
        return;
    }
    std::string oneLine = problems;
    for (auto& c : oneLine)
        c = c == '\n' ? ';' : c;
    std::cout << "FAILED: " << oneLine << std::endl;
}

void Paths(const zarv::testbed::CRoamScene& scene)
{
    std::cout << "root " << scene.MachineRoot().string() << "\nresolv.conf " << scene.ResolvConf().string()
              << "\nlog " << scene.LogDir().string() << "\ncloud-log " << scene.CloudLog().string() << "\ncontrol "
              << scene.CloudControlSocket().string() << "\n";
}

// One command; false when the session is to end.
bool Command(zarv::testbed::CRoamScene& scene, const std::vector<std::string>& words)
{
    const std::string verb = words.front();
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (verb == "quit")
        return false;
    if (verb == "roam" && rest.size() == 1) {
        Done(scene.Roam(rest[0]));
    } else if (verb == "offline" && rest.empty()) {
        Done(scene.Offline());
    } else if (verb == "paths" && rest.empty()) {
        Paths(scene);
        Done({});
    } else if (verb == "processes" && rest.empty()) {
        for (const auto& p : scene.Processes())
            std::cout << p << "\n";
        Done({});
    } else if (verb == "exec" && !rest.empty()) {
        const auto r = scene.RunInAgent(rest, std::chrono::seconds(60));
        std::cout << r.output << r.errorOutput;
        Done(r.Succeeded() ? std::string()
                           : r.Ended() ? "exited with " + std::to_string(r.exitCode) : r.problem);
    } else if (verb == "ctl" && !rest.empty()) {
        const std::string reply = scene.CloudControl(rest);
        std::cout << reply << "\n";
        Done(reply.rfind("ok", 0) == 0 ? std::string() : reply);
    } else {
        Done("unknown command (roam <network>, offline, paths, processes, exec <program...>, ctl <words...>, quit)");
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--clean") {
        const std::string left = zarv::testbed::CRoamScene::EndLeftovers(argv[2]);
        Done(left);
        return left.empty() ? 0 : 1;
    }
    zarv::testbed::RoamSceneOptions options;
    options.cloudProgram = fs::read_symlink("/proc/self/exe").parent_path() / "zarv-cloud";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc)
            options.dir = argv[++i];
        else if (arg == "--cloud" && i + 1 < argc)
            options.cloudProgram = argv[++i];
        else
            return Usage();
    }
    if (options.dir.empty())
        return Usage();

    // The end signals arrive on a descriptor beside standard input, so a command is never cut.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int sigFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);

    zarv::testbed::CRoamScene scene(options);
    if (const std::string why = scene.Unavailable(); !why.empty()) {
        std::cout << "zarv-scene: " << why << std::endl;
        return 2;
    }
    if (const std::string e = scene.SetUp(); !e.empty()) {
        Done("setting up: " + e);
        return 1;
    }
    Paths(scene);
    std::cout << "READY" << std::endl;

    std::string pending;
    bool running = true;
    while (running) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {sigFd, POLLIN, 0}};
        if (::poll(p, sigFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            break;
        if (sigFd >= 0 && p[1].revents != 0)
            break;
        if (p[0].revents == 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const auto words = Words(line);
            if (!words.empty())
                running = Command(scene, words);
        }
    }
    const std::string left = scene.TearDown();
    std::cout << "TORN DOWN" << std::endl;
    if (!left.empty()) {
        Done(left);
        return 1;
    }
    return 0;
}
