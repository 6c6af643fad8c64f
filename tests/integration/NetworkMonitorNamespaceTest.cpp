// The network monitor and the internal IP capturer on real links in the agent's namespace of a
// CloudNet, with real checks against zarv-cloud: link changes reach the receivers although the
// adapter poll waits an hour, the link going down and up is followed by the probes, address and
// route changes reach the capturer's listener, and Stop and Join end with the cloud hanging.
// The agent side runs in a child process and reports what went wrong as text.
#include "platform/Facilities.h"
#include "platform/Log.h"
#include "platform/linux/UniqueFd.h"
#include "service/network/InternalIpCapturer.h"
#include "service/network/NetworkMonitor.h"
#include "service/redirect/ChangedObserver.h"
#include "support/CloudNet.h"
#include "support/ProbeCloud.h"
#include "support/RecordingIpListener.h"
#include "support/RecordingReceiver.h"
#include "support/RunLimited.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

namespace {

using zarv::test::CloudNet;
using Calls = std::vector<std::string>;
// The bound for each receiver and listener wait and for StopWithin.
constexpr auto kWait = std::chrono::seconds(60);

const char* const kHost = zarv::test::kProbeCloudHost;

std::string Scenario(const std::string& faults)
{
    return zarv::test::ProbeCloudScenario(faults);
}

CSettingsPtr Settings()
{
    return zarv::test::ProbeSettings();
}

// Returns "" on success, otherwise the command line and "failed", so callers can append the result
// to `problems` without branching.
std::string Tool(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& a : argv)
        line += a + " ";
    return zarv::test::RunLimited(argv, 20000).Succeeded() ? std::string() : line + "failed\n";
}

bool Has(const Calls& calls, const std::string& line)
{
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// The last of the receiver's calls that starts with `prefix`, or "".
std::string Last(const Calls& calls, const std::string& prefix)
{
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->rfind(prefix, 0) == 0)
            return *it;
    return "";
}

// Stops and joins within a limit; "" or why not.
std::string StopWithin(CNetworkMonitor& monitor)
{
    // On its own thread, so a hang is reported after kWait rather than only blocking the agent
    // body.
    auto done = std::async(std::launch::async, [&] {
        monitor.Stop();
        monitor.Join();
    });
    return done.wait_for(kWait) == std::future_status::ready ? "" : "Stop and Join hang\n";
}

// A monitor on the machine's facilities with real checks and an hour-long adapter poll, started,
// and the receiver that hears it.
std::pair<std::shared_ptr<zarv::test::RecordingReceiver>, std::shared_ptr<CNetworkMonitor>>
StartMonitor(const CSettingsPtr& settings, const zarv::platform::Facilities& platform, const NetworkProbeChecks& checks)
{
    // The receiver hears the monitor through a CChangedObserver.
    auto receiver = std::make_shared<zarv::test::RecordingReceiver>();
    auto observer = std::make_shared<CChangedObserver>();
    observer->Append(receiver);
    // The one-hour adapter poll means changes seen within the 60 s waits must come from change
    // notifications, not the poll.
    auto monitor = std::make_shared<CNetworkMonitor>(settings, platform, checks, std::chrono::hours(1));
    monitor->SetReceivers(observer);
    // SetReceivers comes before Start, so the first reports are not lost.
    monitor->Start();
    return {receiver, monitor};
}

// Builds settings, machine facilities and the real probe checks from them.
std::pair<std::shared_ptr<zarv::test::RecordingReceiver>, std::shared_ptr<CNetworkMonitor>> StartMonitor()
{
    const auto settings = Settings();
    const auto platform = zarv::platform::MakeMachineFacilities();
    return StartMonitor(settings, platform, MakeNetworkProbeChecks(settings, platform));
}

bool WaitForLast(zarv::test::RecordingIpListener& listener, const std::vector<std::string>& ips)
{
    // Exact and ordered: the newest list must equal `ips` element by element.
    return listener.WaitFor([&](const auto& lists) { return !lists.empty() && lists.back() == ips; }, kWait);
}

class NetworkMonitorNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = CloudNet::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        // "[]" is the scenario with no faults.
        net_ = std::make_unique<CloudNet>(Scenario("[]"), zarv::test::ProbeCloudAddresses(), kHost);
        ASSERT_EQ(net_->Error(), "");
    }

    // Runs `body` in the agent's namespace with a limit of 300000; a report starting "OK" becomes
    // just "OK", so a failure shows the whole text.
    std::string InAgent(const std::function<std::string()>& body)
    {
        const std::string report = net_->InAgent(
            [&](int) {
                // sysfs shows the links of the namespace that mounts it.
                if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
                    return std::string("sysfs mount failed\n");
                // The body's text, empty when nothing went wrong.
                return body();
            },
            300000);
        return report.rfind("OK", 0) == 0 ? "OK" : report;
    }

    std::unique_ptr<CloudNet> net_;
};

TEST_F(NetworkMonitorNamespaceTest, RealChecksFollowTheLinkGoingDownAndUp)
{
    std::promise<void> reloaded;
    const std::string report = InAgent([&] {
        std::string problems;
        const auto [receiver, monitor] = StartMonitor();
        // Reverse iterators nearer rbegin are later calls, so up < down means the latest
        // "connected" follows the latest "disconnected"; with neither present both are rend, and
        // the result is false.
        auto connectedNow = [](const Calls& c) {
            const auto up = std::find(c.rbegin(), c.rend(), std::string("connected"));
            const auto down = std::find(c.rbegin(), c.rend(), std::string("disconnected"));
            return up < down;
        };
        // `ip` "" waits for the call "ip ", that is, no external address.
        auto reach = [&](bool connected, const std::string& ip) {
            return receiver->WaitFor(
                [&](const Calls& c) { return connectedNow(c) == connected && Last(c, "ip") == "ip " + ip; }, kWait);
        };
        if (!reach(true, CloudNet::kAgentAddress))
            problems += "not connected with the external address at start\n";
        // The snapshot must agree with what the receiver heard.
        const auto snapshot = monitor->GetNetworkDynamicInfo();
        if (!snapshot->connected || snapshot->externalIp != CloudNet::kAgentAddress)
            problems += "the snapshot does not say so\n";

        problems += Tool({"ip", "link", "set", "za0", "down"});
        if (!reach(false, ""))
            problems += "the link down did not give disconnected and no external address\n";
        problems += Tool({"ip", "link", "set", "za0", "up"});
        // Bringing the link down drops the default route through it, so the route is put back
        // before waiting for both to return.
        problems += Tool({"ip", "route", "replace", "default", "via", CloudNet::kCloudLinkAddress});
        if (!reach(true, CloudNet::kAgentAddress))
            problems += "the link up did not restore both\n";
        // The receiver's calls are dumped only when something already failed.
        if (!problems.empty()) {
            for (const auto& c : receiver->Calls())
                problems += "  " + c + "\n";
        }
        // Appended in every case, so a hang in Stop or Join is also reported.
        problems += StopWithin(*monitor);
        return problems;
    });
    EXPECT_EQ(report, "OK");
}

TEST_F(NetworkMonitorNamespaceTest, StopAndJoinReturnWhileTheCloudHangs)
{
    // Reloaded before the agent starts, so the first checks already meet the hang.
    ASSERT_TRUE(net_->Reload(Scenario(R"([{"exchange": "any", "fault": "hang"}])")));
    const std::string report = InAgent([&] {
        const auto [receiver, monitor] = StartMonitor();
        // Gives the checks time to go out and hang before stopping.
        std::this_thread::sleep_for(std::chrono::seconds(3)); // checks go out and hang
        std::string problems = StopWithin(*monitor);
        if (receiver->Count("connected") != 0)
            problems += "connected although the cloud hangs\n";
        return problems;
    });
    EXPECT_EQ(report, "OK");
    // At least one cloud log line mentioning a connection shows the checks really went out and
    // hung, rather than never starting.
    size_t connectionTries = 0;
    for (const auto& line : net_->CloudLog())
        connectionTries += line.find("connection") != std::string::npos;
    EXPECT_GE(connectionTries, 1u) << "no check reached the cloud";
}

TEST_F(NetworkMonitorNamespaceTest, LinkChangesReachTheReceiversAlthoughThePollWaitsAnHour)
{
    const std::string report = InAgent([&] {
        std::string problems;
        const auto [receiver, monitor] = StartMonitor();
        // The counts behave as added/removed: the first poll sees za0 alone, a veth pair adds two,
        // and deleting one end removes both.
        if (!receiver->WaitFor([](const Calls& c) { return Has(c, "adapters 1/0"); }, kWait))
            problems += "the first poll did not report za0\n";
        problems += Tool({"ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        if (!receiver->WaitFor([](const Calls& c) { return Has(c, "adapters 2/0"); }, kWait))
            problems += "the new veth pair was not reported\n";
        problems += Tool({"ip", "link", "del", "zv0"});
        if (!receiver->WaitFor([](const Calls& c) { return Has(c, "adapters 0/2"); }, kWait))
            problems += "the removed veth pair was not reported\n";
        problems += Tool({"ip", "tuntap", "add", "dev", "ztap0", "mode", "tap"});
        problems += Tool({"ip", "link", "add", "zv2", "type", "veth", "peer", "name", "zv3"});
        // After the TAP and a new veth pair, the newest report must be exactly "adapters 2/0", and
        // no "adapters 3/0" may appear.
        if (!receiver->WaitFor([](const Calls& c) { return Has(c, "adapters 2/0") && c.back() == "adapters 2/0"; }, kWait))
            problems += "the second veth pair was not reported alone\n";
        if (receiver->Count("adapters 3/0") != 0)
            problems += "the TAP was reported as an adapter\n";
        problems += StopWithin(*monitor);
        if (!problems.empty())
            for (const auto& c : receiver->Calls())
                problems += "  " + c + "\n";
        return problems;
    });
    EXPECT_EQ(report, "OK");
}

TEST_F(NetworkMonitorNamespaceTest, AddressAndRouteChangesReachTheCapturerRanked)
{
    const std::string report = InAgent([&] {
        std::string problems;
        const auto platform = zarv::platform::MakeMachineFacilities();
        // Fed by the machine's adapter addresses, network changes and wlan facilities; Initialize
        // must succeed before the listener is added and the monitor started.
        InternalIpCapturer capturer(platform.adapterAddresses, platform.networkChanges, platform.wlan);
        auto listener = std::make_shared<zarv::test::RecordingIpListener>();
        if (!capturer.Initialize())
            return std::string("Initialize failed\n");
        capturer.AddListener(listener);
        capturer.StartMonitor();
        // With za0 holding the default route, its address alone is the list.
        if (!WaitForLast(*listener, {CloudNet::kAgentAddress}))
            problems += "za0's address with the default route was not first\n";

        // A second connected veth without a gateway only adds a secondary candidate.
        problems += Tool({"ip", "link", "add", "zv4", "type", "veth", "peer", "name", "zv5"});
        problems += Tool({"ip", "link", "set", "zv4", "up"});
        problems += Tool({"ip", "link", "set", "zv5", "up"});
        // zv4 is up with an address but has no gateway yet.
        problems += Tool({"ip", "address", "add", "10.88.0.4/24", "dev", "zv4"});
        // A TAP with carrier (held open here) and an address is virtual: never a candidate.
        const zarv::platform::linuxos::UniqueFd tap(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        // Zeroed, so strncpy with IFNAMSIZ - 1 leaves the name terminated; IFF_NO_PI creates ztap1
        // as a TAP without packet headers.
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(request.ifr_name, "ztap1", IFNAMSIZ - 1);
        if (!tap || ::ioctl(tap.Get(), TUNSETIFF, &request) != 0)
            return std::string("cannot open a TAP: ") + std::strerror(errno) + "\n";
        problems += Tool({"ip", "address", "add", "10.99.0.4/24", "dev", "ztap1"});
        problems += Tool({"ip", "link", "set", "ztap1", "up"});
        // Losing the default route leaves only secondary candidates, in link order.
        problems += Tool({"ip", "route", "del", "default"});
        // Ordered by link: za0's address first, then zv4's.
        if (!WaitForLast(*listener, {CloudNet::kAgentAddress, "10.88.0.4"}))
            problems += "without a default route both addresses should be secondary\n";
        problems += Tool({"ip", "route", "add", "default", "via", "10.88.0.1", "dev", "zv4", "onlink"});
        // With the default route on zv4, the list holds zv4's address alone.
        if (!WaitForLast(*listener, {"10.88.0.4"}))
            problems += "the new default route did not rank zv4 first\n";
        problems += Tool({"ip", "address", "del", "10.88.0.4/24", "dev", "zv4"});
        if (!WaitForLast(*listener, {CloudNet::kAgentAddress}))
            problems += "removing the address did not bring za0 back\n";
        // Stopped before the lock, so no new list arrives while the lists are read.
        capturer.StopMonitor();
        std::lock_guard<std::mutex> lock(listener->mutex);
        for (const auto& list : listener->lists)
            for (const auto& ip : list)
                if (ip == "10.99.0.4")
                    problems += "the TAP's address was a candidate\n";
        if (!problems.empty())
            for (const auto& list : listener->lists) {
                problems += " ";
                for (const auto& ip : list)
                    problems += " " + ip;
                problems += "\n";
            }
        return problems;
    });
    EXPECT_EQ(report, "OK");
}

} // namespace

namespace {

// Counts entries in a /proc folder; for /proc/self/fd this includes the iterator's own descriptor,
// the same in every count, so comparisons are not affected.
std::size_t Entries(const char* dir)
{
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        n += e.path().filename() != "." ? 1 : 0;
    return n;
}

// Returns the text after "VmRSS:" with its leading spaces, or "?" when there is no such line.
std::string Rss()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return line.substr(6);
    return "?";
}

// Counts the batches marked "lost" that reach the monitors.
class CountingChanges : public zarv::platform::INetworkChanges {
public:
    explicit CountingChanges(std::shared_ptr<zarv::platform::INetworkChanges> real) : real_(std::move(real)) {}
    // The source is wrapped only when Open returns 0; otherwise `out` is left alone and the code
    // passed on.
    uint32_t Open(uint32_t groups, std::unique_ptr<zarv::platform::INetworkChangeSource>& out, std::string& error) override
    {
        std::unique_ptr<zarv::platform::INetworkChangeSource> source;
        const uint32_t code = real_->Open(groups, source, error);
        if (code == 0)
            out = std::make_unique<Source>(std::move(source), lost);
        return code;
    }
    // Shared by reference with every Source this opens, so a Source must not outlive its
    // CountingChanges.
    std::atomic<std::size_t> lost{0};

private:
    class Source : public zarv::platform::INetworkChangeSource {
    public:
        Source(std::unique_ptr<zarv::platform::INetworkChangeSource> real, std::atomic<std::size_t>& lost)
            : real_(std::move(real)), lost_(lost)
        {
        }
        // Wait and Take both go through Count, so lost batches are counted whichever way they are
        // fetched.
        uint32_t Wait(zarv::platform::NetworkChangeBatch& batch, int timeoutMs) override
        {
            return Count(real_->Wait(batch, timeoutMs), batch);
        }
        uint32_t Take(zarv::platform::NetworkChangeBatch& batch) override { return Count(real_->Take(batch), batch); }
        int Descriptor() const override { return real_->Descriptor(); }
        void Cancel() override { real_->Cancel(); }

    private:
        // Counts only batches delivered with code 0 and marked lost.
        uint32_t Count(uint32_t code, const zarv::platform::NetworkChangeBatch& batch)
        {
            if (code == 0 && batch.lost)
                ++lost_;
            return code;
        }
        std::unique_ptr<zarv::platform::INetworkChangeSource> real_;
        std::atomic<std::size_t>& lost_;
    };
    std::shared_ptr<zarv::platform::INetworkChanges> real_;
};

// Counts the connection checks launched.
class CountingChecker : public IInternetAccessChecker {
public:
    explicit CountingChecker(std::shared_ptr<IInternetAccessChecker> real) : real_(std::move(real)) {}
    // Counted before forwarding, so it counts launches, not completions.
    Cancel Check(Callback callback) override
    {
        ++launched;
        return real_->Check(std::move(callback));
    }
    std::atomic<std::size_t> launched{0};

private:
    std::shared_ptr<IInternetAccessChecker> real_;
};

// Unset, zero, negative or non-numeric values give 1000 flaps.
int SoakFlaps()
{
    const char* text = std::getenv("ZARV_SOAK_FLAPS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 1000;
}

// Link flaps in one `ip -batch` run: no crash, and once the probes have settled the descriptor
// and thread counts are back where they were. A reduced count keeps it within a CI run;
// ZARV_SOAK_FLAPS asks for the full one.
TEST_F(NetworkMonitorNamespaceTest, LinkFlapsLeaveNoDescriptorsOrThreadsBehind)
{
    // The batch holds two commands per flap, e.g. 1000 flaps give 2000 lines; the scope closes the
    // file before ip reads it.
    const int kFlaps = SoakFlaps();
    const std::filesystem::path batch = net_->Dir() / "flaps.batch";
    {
        std::ofstream out(batch);
        for (int i = 0; i < kFlaps; ++i)
            out << "link set za0 down\nlink set za0 up\n";
    }
    const std::string report = InAgent([&] {
        std::string problems;
        std::cout << "[ soak ] start: " << Entries("/proc/self/fd") << " descriptors, " << Entries("/proc/self/task")
                  << " threads, RSS" << Rss() << std::endl;
        auto platform = zarv::platform::MakeMachineFacilities();
        // Replaced in `platform` before MakeNetworkProbeChecks and StartMonitor, so both use the
        // counting source.
        const auto changes = std::make_shared<CountingChanges>(platform.networkChanges);
        platform.networkChanges = changes;
        const auto settings = Settings();
        auto checks = MakeNetworkProbeChecks(settings, platform);
        const auto checker = std::make_shared<CountingChecker>(checks.connection);
        checks.connection = checker;
        auto ipChecks = std::make_shared<std::atomic<std::size_t>>(0);
        // Captures the counter by shared_ptr, so every copy of the check adds to the same count.
        checks.externalIp = [ipChecks, real = checks.externalIp](const std::string& url) {
            ++*ipChecks;
            return real(url);
        };
        const auto [receiver, monitor] = StartMonitor(settings, platform, checks);
        auto counts = [&] {
            return std::to_string(receiver->Count("connected")) + " connected, " +
                   std::to_string(receiver->Count("disconnected")) + " disconnected, " +
                   std::to_string(checker->launched.load()) + " connection checks and " +
                   std::to_string(ipChecks->load()) + " IP checks launched, " + std::to_string(changes->lost.load()) +
                   " lost batches";
        };
        auto settled = [&] {
            return receiver->WaitFor(
                [](const Calls& c) { return Last(c, "ip") == std::string("ip ") + CloudNet::kAgentAddress; }, kWait);
        };
        if (!settled())
            return std::string("no external address at start\n");
        // Counted once the probes rest in their interval, as at the end.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The baseline the counts must return to after the flaps.
        const std::size_t fds = Entries("/proc/self/fd");
        const std::size_t threads = Entries("/proc/self/task");
        std::cout << "[ soak ] warmed up: " << fds << " descriptors, " << threads << " threads, RSS" << Rss() << ", "
                  << counts() << std::endl;

        problems += Tool({"ip", "-batch", batch.string()});
        // The flaps drop the default route through za0, so it is put back.
        problems += Tool({"ip", "route", "replace", "default", "via", CloudNet::kCloudLinkAddress});
        const std::size_t heard = receiver->Calls().size();
        // First any new call after the flaps, or an external address already known, then settled
        // on the agent's address.
        if (!receiver->WaitFor([&](const Calls& c) { return c.size() > heard || Last(c, "ip") != ""; }, kWait) ||
            !settled())
            problems += "no external address after the flaps\n";
        std::size_t fdsNow = 0, threadsNow = 0;
        // Up to 600 × 100 ms = 60 s for both counts to return exactly to the baseline; fewer
        // counts as a mismatch too.
        for (int i = 0; i < 600; ++i) {
            fdsNow = Entries("/proc/self/fd");
            threadsNow = Entries("/proc/self/task");
            if (fdsNow == fds && threadsNow == threads)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::cout << "[ soak ] after " << kFlaps << " flaps: " << fdsNow << " descriptors, " << threadsNow
                  << " threads, RSS" << Rss() << ", " << counts() << std::endl;
        if (fdsNow != fds || threadsNow != threads)
            problems += "descriptors " + std::to_string(fds) + " -> " + std::to_string(fdsNow) + ", threads " +
                        std::to_string(threads) + " -> " + std::to_string(threadsNow) + "\n";
        // Appended whether or not the counts matched, so a hang in Stop or Join is also reported.
        problems += StopWithin(*monitor);
        return problems;
    });
    EXPECT_EQ(report, "OK");
}

} // namespace
