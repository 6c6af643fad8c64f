// How soon a link added reaches the adapter monitor's owner: with link notifications (and an
// hour-long poll) against the 3-second poll alone, in the same run, p50 and p95 reported. Runs in
// a network namespace of its own (needs root); the namespace is left again at the end.
#include "platform/Facilities.h"
#include "service/network/ChangeMonitors.h"
#include "service/redirect/AdapterDns.h"

#include "support/RunLimited.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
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
        if (!zarv::testing::RunLimited({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"}, 20000).Succeeded())
            error = "ip link add failed";
        else if (!owner->WaitArrivals(base + i + 1))
            error = "the arrival was not reported";
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        zarv::testing::RunLimited({"ip", "link", "del", name}, 20000);
    }
    monitor->Stop();
    monitor->Join();
    return seconds;
}

void BM_LinkAddedToAdaptersChanged(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("skipped: needs root for a network namespace");
        return;
    }
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || ::unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("skipped: cannot make a network namespace here");
        if (home >= 0)
            ::close(home);
        return;
    }
    std::string error;
    std::vector<double> events, poll;
    for (auto _ : state) {
        events = Latencies(true, 10, error);
        poll = Latencies(false, 4, error); // each waits for the poll: a few are enough
    }
    ::setns(home, CLONE_NEWNET);
    ::close(home);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["events_p50_s"] = Percentile(events, 0.5);
    state.counters["events_p95_s"] = Percentile(events, 0.95);
    state.counters["poll_p50_s"] = Percentile(poll, 0.5);
    state.counters["poll_p95_s"] = Percentile(poll, 0.95);
}
BENCHMARK(BM_LinkAddedToAdaptersChanged)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
