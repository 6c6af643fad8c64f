// zarv-cloud --scenario FILE --log FILE [--control SOCKET]
// Serves the scenario until SIGTERM (or SIGINT). Prints one "LISTEN <index> <address>:<port>"
// line per listener and then "READY" once every listener is bound; SIGHUP reads the scenario
// file again (its listeners stay as they were). Every exchange is appended to the log file.
// With --control, faults can be switched while it runs:
// zarv-cloud ctl SOCKET fault <exchange> <fault> [value] | clear [<exchange>] | faults
// prints the cloud's reply and exits 0 when it was "ok".
#include "testbed/ZarvCloud.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Usage()
{
    std::cerr << "usage: zarv-cloud --scenario FILE --log FILE [--control SOCKET]\n"
                 "       zarv-cloud ctl SOCKET fault <exchange> <fault> [value] | clear [<exchange>] | faults\n";
    return 2;
}

int Control(int argc, char** argv)
{
    if (argc < 4)
        return Usage();
    const std::vector<std::string> words(argv + 3, argv + argc);
    std::string reply;
    if (!zarv::testbed::SendZarvControl(argv[2], words, std::chrono::seconds(10), reply)) {
        std::cerr << "zarv-cloud ctl: " << reply << std::endl;
        return 1;
    }
    std::cout << reply << std::endl;
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "ctl")
        return Control(argc, argv);
    std::string scenarioPath, logPath, controlPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scenario" && i + 1 < argc)
            scenarioPath = argv[++i];
        else if (arg == "--log" && i + 1 < argc)
            logPath = argv[++i];
        else if (arg == "--control" && i + 1 < argc)
            controlPath = argv[++i];
        else
            return Usage();
    }
    if (scenarioPath.empty() || logPath.empty())
        return Usage();

    // Signals are taken by sigwait below; the serving threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::FILE* log = std::fopen(logPath.c_str(), "ae");
    if (log == nullptr) {
        std::perror(("zarv-cloud: " + logPath).c_str());
        return 1;
    }
    std::mutex logMutex; // guards writes to `log`
    auto writeLog = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    };

    int rc = 0;
    try {
        const auto scenario = zarv::testbed::ParseZarvScenario(ReadText(scenarioPath));
        zarv::testbed::CZarvCloud cloud(scenario);
        cloud.SetLogSink(writeLog);
        cloud.Start();
        zarv::testbed::CZarvControlServer control(cloud, controlPath);
        if (!controlPath.empty())
            control.Start();
        for (size_t i = 0; i < scenario.listeners.size(); ++i)
            std::cout << "LISTEN " << i << " " << scenario.listeners[i].address << ":" << cloud.Port(i) << "\n";
        std::cout << "READY" << std::endl;
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0)
                continue;
            if (sig != SIGHUP)
                break;
            try {
                cloud.Reload(zarv::testbed::ParseZarvScenario(ReadText(scenarioPath)));
                writeLog("reload - \"\" ok");
            } catch (const std::exception& e) {
                writeLog(std::string("reload - \"") + zarv::testbed::EscapeZarvHead(e.what()) + "\" failed");
                std::cerr << "zarv-cloud: reload: " << e.what() << std::endl;
            }
        }
        control.Stop();
        cloud.Stop();
    } catch (const std::exception& e) {
        std::cerr << "zarv-cloud: " << e.what() << std::endl;
        rc = 1;
    }
    std::fclose(log);
    return rc;
}
