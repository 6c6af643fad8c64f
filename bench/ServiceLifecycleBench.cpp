// How long the installed service takes from "-start" to running and from "-stop" to stopped
// with two adapters redirected (two veth links to the cloud), against the service control client
// stopping the bare resolver in the same namespaces. Medians of 10. Runs the program through the
// stand-in service database in a scratch machine root, inside network namespaces of its own
// (needs root); the host's network is not touched.
#include "platform/Facilities.h"
#include "platform/Machine.h"
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/ServiceRecords.h"
#include "service/host/ServiceCtrl.h"

#include "support/CloudNet.h"
#include "support/OrphanReaper.h"
#include "support/ProbeCloud.h"
#include "support/ResolverSandbox.h"
#include "support/RunLimited.h"
#include "support/ScratchRoot.h"
#include "support/ServiceCloud.h"
#include "support/TestFiles.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zarv::test;

// Built once and shared by all three benchmarks. Each set-up step runs only if the ones before it
// succeeded, and the first failure is stored in error, which every benchmark checks before it
// starts. Set-up goes from the prerequisite checks, through the product config, the cloud network,
// the agent's mounts and the second link, to "-install".
class ServiceScene {
public:
    ServiceScene()
    {
        // A machine without the resolver sandbox or the cloud network gets that check's message as
        // error, and the benchmarks skip with it.
        if (error = ResolverSandbox::Unavailable(); !error.empty())
            return;
        if (error = CloudNet::Unavailable(); !error.empty())
            return;
        root = std::make_unique<ScratchRoot>();
        const fs::path product = zarv::platform::ProductDir();
        WriteFileText(product / "config.ini", ServiceCloudConfig());
        // The empty file is needed as the target of the bind mount below.
        WriteFileText(root->path() / "etc" / "resolv.conf", "");
        net = std::make_unique<CloudNet>(ServiceCloudScenario(), ProbeCloudAddresses(), kProbeCloudHost);
        if (error = net->Error(); !error.empty())
            return;
        const std::string shared = (net->Dir() / "resolv.conf").string();
        // The bind mount makes the agent see the file in net->Dir() as its resolv.conf, the same
        // file WaitTwoRedirected reads. sysfs is mounted so /sys describes the agent's namespace.
        if (net->RunInAgent({"mount", "--bind", shared, (root->path() / "etc" / "resolv.conf").string()}, 10000) != 0 ||
            net->RunInAgent({"mount", "-t", "sysfs", "sysfs", "/sys"}, 10000) != 0 ||
            !SecondLink()) {
            error = "setting up the agent's namespace";
            return;
        }
        // Only exit status 1 counts as an installed service.
        if (Command("-install") != 1)
            error = "-install";
    }
    ~ServiceScene()
    {
        if (net)
            Command("-stop");
        for (const char* key : {"osnzarv", "unbound"}) {
            // A missing or unparsable record yields nothing, and that key is skipped.
            const std::string record = ReadFileText(zarv::platform::standin::DefaultServiceDatabaseDir() / key / "pid");
            if (const auto rec = zarv::platform::standin::ParseProcessRecord(record))
                ::kill(static_cast<pid_t>(rec->pid), SIGKILL);
        }
    }

    // A second veth pair to the cloud's namespace: the agent's second adapter.
    bool SecondLink()
    {
        const std::string cloudNs = net->CloudNetNs(); // "/proc/<pid>/ns/net"
        // The pid is the text between "/proc/" and the next slash, e.g. "/proc/4321/ns/net" gives
        // find = 10, so substr(6, 4) = "4321".
        const std::string pid = cloudNs.substr(6, cloudNs.find('/', 6) - 6);
        // za1 stays in the agent's namespace and its peer zc1 is moved into the cloud's namespace
        // by pid. Each end is brought up from its own side, the cloud end through nsenter.
        return net->RunInAgent({"ip", "link", "add", "za1", "type", "veth", "peer", "name", "zc1", "netns", pid}, 10000) == 0 &&
               net->RunInAgent({"ip", "link", "set", "za1", "up"}, 10000) == 0 &&
               RunLimited({"nsenter", "--net=" + cloudNs, "ip", "link", "set", "zc1", "up"}, 10000).Succeeded();
    }

    int Command(const std::string& arg)
    {
        // Runs the installed program inside the agent's namespaces and returns its exit status;
        // each command has a 120000 limit.
        return net->RunInAgent({(fs::path(ZARV_BINARY_DIR) / "ostrel-cloud-zarv").string(), arg}, 120000);
    }

    // Both adapters point at the resolver (their backups exist), at most 60 s.
    bool WaitTwoRedirected()
    {
        // Polls every 20 ms. Success needs at least two DnsBackup.v files anywhere under the
        // registry state, plus the agent's resolv.conf naming 127.0.0.3.
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) {
            int backups = 0;
            // With an error_code, a missing or unreadable registry folder ends that round's scan
            // instead of throwing.
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(zarv::platform::PlatformStateDir() / "registry", ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec))
                backups += it->path().filename() == "DnsBackup.v" ? 1 : 0;
            if (backups >= 2 && ReadFileText(net->Dir() / "resolv.conf").find("nameserver 127.0.0.3") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Declared first, so it is destroyed last, after the scene's destructor body and the other
    // members.
    OrphanReaper reaper;
    std::unique_ptr<ScratchRoot> root;
    std::unique_ptr<CloudNet> net;
    std::string error;
};

ServiceScene& Scene()
{
    // The scene is built by whichever benchmark runs first and destroyed at program exit, so an
    // error stored in it is seen by every later benchmark.
    static ServiceScene scene;
    return scene;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ServiceStartToRunning(benchmark::State& state)
{
    ServiceScene& s = Scene();
    if (!s.error.empty())
        return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        const auto t0 = Clock::now();
        s.Command("-start");
        // Only the "-start" command is timed; waiting for the redirection and the following
        // "-stop" are not.
        state.SetIterationTime(Seconds(Clock::now() - t0));
        if (!s.WaitTwoRedirected()) {
            s.error = "the adapters were not redirected"; // the later repetitions skip at once
            return state.SkipWithError(s.error.c_str());
        }
        s.Command("-stop");
    }
}
// With manual time and one iteration per repetition, each of the 10 repetitions is a single
// sample, and only the aggregates such as the median are reported.
BENCHMARK(BM_ServiceStartToRunning)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_ServiceStopTwoAdaptersRedirected(benchmark::State& state)
{
    ServiceScene& s = Scene();
    if (!s.error.empty())
        return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        s.Command("-start");
        if (!s.WaitTwoRedirected()) {
            s.error = "the adapters were not redirected"; // the later repetitions skip at once
            return state.SkipWithError(s.error.c_str());
        }
        // Only "-stop" is timed, and only once both adapters are redirected.
        const auto t0 = Clock::now();
        s.Command("-stop");
        state.SetIterationTime(Seconds(Clock::now() - t0));
    }
}
BENCHMARK(BM_ServiceStopTwoAdaptersRedirected)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The bare resolver started and stopped by the service control client inside the agent's
// namespaces; only the stop is timed (reported back in microseconds).
void BM_BareResolverStop(benchmark::State& state)
{
    ServiceScene& s = Scene();
    if (!s.error.empty())
        return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        // The lambda runs inside the agent's namespaces and sends its timing back as a "US
        // <microseconds>" line on fd. The check below needs both that line and "OK" in the text
        // InAgent returns.
        const std::string report = s.net->InAgent([](int fd) -> std::string {
            CServiceCtrl ctrl(L"unbound", zarv::platform::MakeMachineFacilities());
            if (!ctrl.Start())
                return "start";
            const auto t0 = Clock::now();
            const bool stopped = ctrl.Stop();
            const std::string us =
                "US " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()) + "\n";
            // A failed start returns before anything is written, so the report has no "US " line
            // and the repetition is skipped.
            if (::write(fd, us.data(), us.size()) < 0 || !stopped)
                return "stop";
            return {};
        });
        const size_t at = report.find("US ");
        if (at == std::string::npos || report.find("OK") == std::string::npos)
            return state.SkipWithError(("bare resolver: " + report).c_str());
        // e.g. "US 1500\n": stod reads up to the newline, and 1500 / 1e6 = 0.0015 s.
        state.SetIterationTime(std::stod(report.substr(at + 3)) / 1e6);
    }
}
BENCHMARK(BM_BareResolverStop)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

} // namespace
