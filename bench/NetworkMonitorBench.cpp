// How soon network changes reach their listeners, p50 and p95 reported: a link added reaching the
// adapter monitor's owner with link notifications (and an hour-long poll) against the 3-second
// poll alone; an address added reaching the internal IP capturer's listener; the carrier
// regained reaching the receivers as "connected" with real checks against zarv-cloud, with link
// events and with the probes' interval alone; and how long Stop and Join take while the cloud
// hangs. Each runs in network namespaces of its own (needs root), left again at the end.
#include "platform/Facilities.h"
#include "service/network/ChangeMonitors.h"
#include "service/network/InternalIpCapturer.h"
#include "service/network/NetworkMonitor.h"
#include "service/redirect/AdapterDns.h"
#include "service/redirect/ChangedObserver.h"

#include "support/CloudNet.h"
#include "support/ProbeCloud.h"
#include "support/RecordingIpListener.h"
#include "support/RecordingReceiver.h"
#include "support/RunLimited.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class TimingOwner : public INetworkChangeOwner {
public:
    void OnAdaptersChanged(const AdapterMap& added, const AdapterMap&, const AdapterMap&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!added.empty())
            ++arrivals;
        changed.notify_all();
    }
    void OnWlanNotification(const WlanNotification&) override {}
    void RestartProbes() override {}

    bool WaitArrivals(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrivals >= n; });
    }

    std::mutex mutex; // guards arrivals
    std::condition_variable changed;
    int arrivals = 0;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Seconds from `ip link add` to the owner hearing the arrival, for each of `rounds` links, in
// the calling thread's (fresh) network namespace.
std::vector<double> Latencies(bool events, int rounds, std::string& error)
{
    const auto platform = zarv::platform::MakeMachineFacilities();
    auto owner = std::make_shared<TimingOwner>();
    auto monitor = std::make_shared<CNetworkAdapterMonitor>(
        owner, [platform](AdapterMap& out) { return GetAdapters(platform, out); },
        events ? platform.networkChanges : nullptr, events ? std::chrono::hours(1) : std::chrono::seconds(3));
    monitor->Start();
    std::vector<double> seconds;
    const int base = 0; // a fresh namespace has no adapter to report at first
    for (int i = 0; i < rounds && error.empty(); ++i) {
        const std::string name = "zb" + std::to_string(i);
        const auto start = Clock::now();
        if (!zarv::test::RunLimited({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"}, 20000).Succeeded())
            error = "ip link add failed";
        else if (!owner->WaitArrivals(base + i + 1))
            error = "the arrival was not reported";
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        zarv::test::RunLimited({"ip", "link", "del", name}, 20000);
    }
    monitor->Stop();
    monitor->Join();
    return seconds;
}

// The calling thread in a network namespace of its own while this lives; Skip() says why not.
class FreshNetNamespace {
public:
    FreshNetNamespace()
    {
        if (::geteuid() != 0) {
            skip_ = "skipped: needs root for a network namespace";
            return;
        }
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0)
            skip_ = "skipped: cannot make a network namespace here";
        else
            entered_ = true;
    }
    ~FreshNetNamespace()
    {
        if (entered_)
            ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0)
            ::close(home_);
    }
    FreshNetNamespace(const FreshNetNamespace&) = delete;
    FreshNetNamespace& operator=(const FreshNetNamespace&) = delete;

    const std::string& Skip() const { return skip_; }

private:
    int home_ = -1;
    bool entered_ = false;
    std::string skip_;
};

void Report(benchmark::State& state, const std::string& name, const std::vector<double>& seconds)
{
    state.counters[name + "_p50_s"] = Percentile(seconds, 0.5);
    state.counters[name + "_p95_s"] = Percentile(seconds, 0.95);
}

void BM_LinkAddedToAdaptersChanged(benchmark::State& state)
{
    FreshNetNamespace ns;
    if (!ns.Skip().empty()) {
        state.SkipWithError(ns.Skip().c_str());
        return;
    }
    std::string error;
    std::vector<double> events, poll;
    for (auto _ : state) {
        events = Latencies(true, 10, error);
        poll = Latencies(false, 4, error); // each waits for the poll: a few are enough
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    Report(state, "events", events);
    Report(state, "poll", poll);
}
BENCHMARK(BM_LinkAddedToAdaptersChanged)->Iterations(1)->Unit(benchmark::kSecond);

// Seconds from `ip address add` on a connected veth to the capturer's listener hearing a list
// with that address, in the calling thread's (fresh) network namespace.
std::vector<double> AddressLatencies(int rounds, std::string& error)
{
    std::vector<double> seconds;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "zi0", "type", "veth", "peer", "name", "zi1"},
             {"ip", "link", "set", "zi0", "up"},
             {"ip", "link", "set", "zi1", "up"}})
        if (!zarv::test::RunLimited(argv, 20000).Succeeded()) {
            error = "cannot set up the veth pair";
            return seconds;
        }
    const auto platform = zarv::platform::MakeMachineFacilities();
    InternalIpCapturer capturer(platform.adapterAddresses, platform.networkChanges, platform.wlan);
    auto listener = std::make_shared<zarv::test::RecordingIpListener>();
    if (!capturer.Initialize()) {
        error = "the capturer did not initialise";
        return seconds;
    }
    capturer.AddListener(listener);
    capturer.StartMonitor();
    auto lastHas = [&](const std::string& ip) {
        return [ip](const std::vector<std::vector<std::string>>& lists) {
            return !lists.empty() && std::find(lists.back().begin(), lists.back().end(), ip) != lists.back().end();
        };
    };
    for (int i = 0; i < rounds && error.empty(); ++i) {
        const std::string ip = "10.66." + std::to_string(i) + ".2";
        const auto start = Clock::now();
        if (!zarv::test::RunLimited({"ip", "address", "add", ip + "/24", "dev", "zi0"}, 20000).Succeeded())
            error = "ip address add failed";
        else if (!listener->WaitFor(lastHas(ip), std::chrono::seconds(30)))
            error = "the address did not reach the listener";
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        zarv::test::RunLimited({"ip", "address", "del", ip + "/24", "dev", "zi0"}, 20000);
        // The next round starts once the removal was heard, so it times its own change only.
        listener->WaitFor([&](const auto& lists) { return !lastHas(ip)(lists); }, std::chrono::seconds(30));
    }
    capturer.StopMonitor();
    zarv::test::RunLimited({"ip", "link", "del", "zi0"}, 20000);
    return seconds;
}

void BM_AddressAddedToInternalIpChanged(benchmark::State& state)
{
    FreshNetNamespace ns;
    if (!ns.Skip().empty()) {
        state.SkipWithError(ns.Skip().c_str());
        return;
    }
    std::string error;
    std::vector<double> seconds;
    for (auto _ : state)
        seconds = AddressLatencies(5, error);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    Report(state, "address", seconds);
}
BENCHMARK(BM_AddressAddedToInternalIpChanged)->Iterations(1)->Unit(benchmark::kSecond);

std::unique_ptr<zarv::test::CloudNet> MakeCloud(benchmark::State& state, const std::string& faults)
{
    if (const std::string why = zarv::test::CloudNet::Unavailable(); !why.empty()) {
        state.SkipWithError(("skipped: " + why).c_str());
        return nullptr;
    }
    auto net = std::make_unique<zarv::test::CloudNet>(zarv::test::ProbeCloudScenario(faults),
                                                         zarv::test::ProbeCloudAddresses(),
                                                         zarv::test::kProbeCloudHost);
    if (!net->Error().empty()) {
        state.SkipWithError(("the cloud network failed: " + net->Error()).c_str());
        return nullptr;
    }
    return net;
}

// A monitor on the agent namespace's facilities with real checks (1-s timeouts) and an hour-long
// adapter poll, started; without link events when `events` is false.
std::shared_ptr<CNetworkMonitor> StartMonitor(const std::shared_ptr<zarv::test::RecordingReceiver>& receiver,
                                              bool events)
{
    const auto settings = zarv::test::ProbeSettings();
    auto platform = zarv::platform::MakeMachineFacilities();
    if (!events)
        platform.networkChanges = nullptr;
    auto observer = std::make_shared<CChangedObserver>();
    observer->Append(receiver);
    auto monitor = std::make_shared<CNetworkMonitor>(settings, platform, MakeNetworkProbeChecks(settings, platform),
                                                     std::chrono::hours(1));
    monitor->SetReceivers(observer);
    monitor->Start();
    return monitor;
}

// Stop and Join, bounded; seconds taken, or negative when over the limit.
double StopAndJoin(CNetworkMonitor& monitor)
{
    const auto start = Clock::now();
    auto done = std::async(std::launch::async, [&] {
        monitor.Stop();
        monitor.Join();
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `body` in the agent's namespaces (sysfs mounted, as the wireless facility reads it); each
// figure it writes to the report as "T <seconds>" lands in `seconds`. "" or what went wrong.
std::string InAgent(zarv::test::CloudNet& net, const std::function<std::string(int)>& body,
                    std::vector<double>& seconds)
{
    const std::string report = net.InAgent(
        [&](int fd) {
            if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
                return std::string("sysfs mount failed\n");
            std::string problems = body(fd);
            // The mount namespace outlives the child: the next run mounts its own.
            ::umount2("/sys", MNT_DETACH);
            return problems;
        },
        300000);
    std::istringstream lines(report);
    std::string result;
    bool ok = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("T ", 0) == 0)
            seconds.push_back(std::stod(line.substr(2)));
        else if (line == "OK")
            ok = true;
        else if (line != "DONE")
            result += line + " ";
    }
    return ok || !result.empty() ? result : "the agent side gave no report";
}

void Figure(int fd, double seconds)
{
    const std::string line = "T " + std::to_string(seconds) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
        // The parent then misses a figure and reports too few.
    }
}

// Seconds from the cloud's end of the link coming up again (the agent's link regains its carrier;
// its routes stay) to "connected", for each of `rounds` down-and-up cycles.
std::string CarrierLatencies(zarv::test::CloudNet& net, bool events, int rounds, std::vector<double>& seconds)
{
    return InAgent(
        net,
        [&](int fd) {
            using Calls = std::vector<std::string>;
            auto receiver = std::make_shared<zarv::test::RecordingReceiver>();
            const auto monitor = StartMonitor(receiver, events);
            auto connected = [&](bool want) {
                return receiver->WaitFor(
                    [&](const Calls& c) {
                        const auto up = std::find(c.rbegin(), c.rend(), std::string("connected"));
                        const auto down = std::find(c.rbegin(), c.rend(), std::string("disconnected"));
                        return (up < down) == want;
                    },
                    std::chrono::seconds(60));
            };
            auto peer = [&](const char* state) {
                return zarv::test::RunLimited(
                           {"nsenter", "--net=" + net.CloudNetNs(), "ip", "link", "set", "zc0", state}, 20000)
                    .Succeeded();
            };
            std::string problems;
            if (!connected(true))
                problems = "not connected at start\n";
            for (int i = 0; i < rounds && problems.empty(); ++i) {
                if (!peer("down") || !connected(false)) {
                    problems = "the carrier lost did not give disconnected\n";
                    break;
                }
                const auto start = Clock::now();
                if (!peer("up") || !connected(true))
                    problems = "the carrier regained did not give connected\n";
                Figure(fd, std::chrono::duration<double>(Clock::now() - start).count());
            }
            if (StopAndJoin(*monitor) < 0)
                problems += "Stop and Join hang\n";
            return problems;
        },
        seconds);
}

void BM_CarrierRegainedToConnectionChanged(benchmark::State& state)
{
    const auto net = MakeCloud(state, "[]");
    if (!net)
        return;
    std::string error;
    std::vector<double> events, poll;
    for (auto _ : state) {
        error = CarrierLatencies(*net, true, 5, events);
        if (error.empty())
            error = CarrierLatencies(*net, false, 3, poll); // each waits for the probe interval
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    Report(state, "events", events);
    Report(state, "poll", poll);
}
BENCHMARK(BM_CarrierRegainedToConnectionChanged)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StopAndJoinWhileTheCloudHangs(benchmark::State& state)
{
    const auto net = MakeCloud(state, R"([{"exchange": "any", "fault": "hang"}])");
    if (!net)
        return;
    std::string error;
    std::vector<double> seconds;
    for (auto _ : state) {
        error = InAgent(
            *net,
            [&](int fd) {
                for (int i = 0; i < 3; ++i) {
                    auto receiver = std::make_shared<zarv::test::RecordingReceiver>();
                    const auto monitor = StartMonitor(receiver, true);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // checks go out and hang
                    const double taken = StopAndJoin(*monitor);
                    if (taken < 0)
                        return std::string("Stop and Join hang\n");
                    Figure(fd, taken);
                }
                return std::string();
            },
            seconds);
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    Report(state, "stop_join", seconds);
}
BENCHMARK(BM_StopAndJoinWhileTheCloudHangs)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
