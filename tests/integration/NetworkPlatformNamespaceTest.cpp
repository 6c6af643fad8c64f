// The network change source, adapter addresses and the wireless facility on real links in a
// network namespace the test creates (veth pairs and a TAP; sysfs mounted inside).
#include "platform/Facilities.h"
#include "platform/LinkTracker.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/linux/LinkMessages.h"
#include "platform/linux/NetlinkChangeSource.h"
#include "platform/linux/SysfsWlan.h"
#include "service/redirect/AdapterDns.h"
#include "support/NetNamespace.h"
#include "support/NetlinkDatagram.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sys/eventfd.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using namespace zarv::platform;
using zarv::test::RunCommand;
namespace fs = std::filesystem;

namespace {

// The time limit in milliseconds shared by every wait here: the overall deadline in WaitUntil, the
// single Wait after the overrun burst, the carrier polls and the notification waits.
constexpr int kWaitMs = 10000;

// Runs `body` in the namespace; skips where namespaces cannot be made.
#define RUN_IN_NAMESPACE(...)                                                                   \
    do {                                                                                        \
        if (::geteuid() != 0)                                                                   \
            GTEST_SKIP() << "needs root to create network and mount namespaces";                \
        const zarv::test::NamespaceRun run = zarv::test::RunInNetworkNamespace(__VA_ARGS__);         \
        if (run.unsupported)                                                                    \
            GTEST_SKIP() << "network namespaces unavailable: " << run.report;                   \
        EXPECT_EQ(run.report, "");                                                              \
    } while (0)

// Waits for batches until `done` says so or the time limit passes; false then.
bool WaitUntil(INetworkChangeSource& source, const std::function<bool(const NetworkChangeBatch&)>& done)
{
    // The deadline is fixed once, so the total time across many batches stays within kWaitMs, and
    // each Wait gets only what remains. For example, after 9,700 ms have passed, the next Wait is
    // given 300.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // If the last batch came right at the deadline, left is zero or negative. Returning here
        // means Wait is never handed such a timeout.
        if (left <= 0)
            return false;
        NetworkChangeBatch batch;
        // Any result other than success, whether a timeout, a cancellation or an error, ends the
        // wait with false, and the caller cannot tell which one it was.
        if (source.Wait(batch, static_cast<int>(left)) != kErrorSuccess)
            return false;
        // done sees every batch, so it can gather state across batches. A batch that leaves it
        // unsatisfied is not seen again.
        if (done(batch))
            return true;
    }
}

// Takes one veth pair through creation, an IPv4 address and deletion, then checks that a cancelled
// source stops waiting.
TEST(NetworkChangesTest, LinksAddedAndDeletedReachTheSource)
{
    RUN_IN_NAMESPACE([]() -> std::string {
        const Facilities f = MakeMachineFacilities();
        std::unique_ptr<INetworkChangeSource> source;
        std::string error;
        // The subscription is made before any link is created, so the notifications for the
        // commands below are queued on the source.
        if (f.networkChanges->Open(kLinkChanges | kIpv4AddressChanges, source, error) != kErrorSuccess)
            return "open failed: " + error + "\n";
        CLinkTracker tracker;
        std::vector<LinkRecord> links;
        if (f.adapterAddresses->ListLinks(links, error) != kErrorSuccess)
            return "list failed: " + error + "\n";
        // Seeds the tracker with the links present now; this is the baseline against which Apply
        // reports later arrivals and removals.
        tracker.Reset(links);

        // Each RunCommand result is appended to problems. The lambda's returned text must be empty
        // for RUN_IN_NAMESPACE's EXPECT_EQ to pass.
        std::string problems = RunCommand({"ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        std::set<std::string> arrived, removed;
        bool lost = false;
        // apply feeds both the arrival wait and the removal wait, so the tracker sees those link
        // messages in order. lost is sticky: a loss in any batch is reported once, at the end.
        auto apply = [&](const NetworkChangeBatch& batch) {
            lost = lost || batch.lost;
            for (const LinkMessage& m : batch.messages.links)
                for (const LinkEvent& e : tracker.Apply(m)) {
                    if (e.kind == LinkEventKind::Arrival)
                        arrived.insert(e.name);
                    else if (e.kind == LinkEventKind::Removal)
                        removed.insert(e.name);
                }
        };
        // Creating the pair brings messages for both ends. Waiting for both names also covers the
        // case where they come in separate batches.
        if (!WaitUntil(*source, [&](const NetworkChangeBatch& b) { apply(b); return arrived.count("zv0") && arrived.count("zv1"); }))
            problems += "arrival of zv0 and zv1 not seen\n";
        problems += RunCommand({"ip", "addr", "add", "10.77.0.1/24", "dev", "zv0"});
        bool address = false;
        // Only an address message without removed set counts, and only when its text is exactly
        // 10.77.0.1.
        if (!WaitUntil(*source, [&](const NetworkChangeBatch& b) {
                for (const AddressMessage& m : b.messages.addresses)
                    address = address || (!m.removed && AddressText(m.address.address) == "10.77.0.1");
                return address;
            }))
            problems += "address 10.77.0.1 not seen\n";
        // Deleting one end of a veth pair also deletes its peer, so removals of both names are
        // awaited.
        problems += RunCommand({"ip", "link", "del", "zv0"});
        if (!WaitUntil(*source, [&](const NetworkChangeBatch& b) { apply(b); return removed.count("zv0") && removed.count("zv1"); }))
            problems += "removal of zv0 and zv1 not seen\n";
        if (lost)
            problems += "a batch was lost\n";
        // Cancel is called while no thread waits. The next Wait, given no timeout, must return
        // kErrorOperationAborted rather than block.
        source->Cancel();
        NetworkChangeBatch batch;
        if (source->Wait(batch) != kErrorOperationAborted)
            problems += "a cancelled source still waits\n";
        return problems;
    });
}

// A datagram claiming a new link named forged0, sent straight to the source's socket by another
// netlink socket, must not show up as a link message, while the real zv0 message must.
TEST(NetworkChangesTest, AMessageForgedByAnotherProcessIsIgnored)
{
    RUN_IN_NAMESPACE([]() -> std::string {
        const Facilities f = MakeMachineFacilities();
        std::unique_ptr<INetworkChangeSource> source;
        std::string error;
        if (f.networkChanges->Open(kLinkChanges, source, error) != kErrorSuccess)
            return "open failed: " + error + "\n";
        sockaddr_nl ours{};
        socklen_t len = sizeof ours;
        // getsockname gives the port id the kernel assigned to the source's socket, which becomes
        // the forged datagram's destination.
        if (::getsockname(source->Descriptor(), reinterpret_cast<sockaddr*>(&ours), &len) != 0)
            return "getsockname failed\n";

        // As root, another netlink socket may send to ours directly.
        const int forger = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        zarv::test::NetlinkDatagram d;
        // Builds an RTM_NEWLINK message for an Ethernet-type link with kLinkUp and kLinkRunning
        // set, shaped like a kernel link notification.
        d.Begin(RTM_NEWLINK, 0, 4242, ARPHRD_ETHER, kLinkUp | kLinkRunning);
        d.Str(IFLA_IFNAME, "forged0");
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = ours.nl_pid;
        const ssize_t sent =
            ::sendto(forger, d.bytes().data(), d.bytes().size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // errno is saved at once, because close could overwrite it before it is reported.
        const int sendErr = errno;
        ::close(forger);
        // A short or failed send fails the test, since the forgery check would otherwise prove
        // nothing.
        if (sent != static_cast<ssize_t>(d.bytes().size()))
            return std::string("the forged message could not be sent: ") + std::strerror(sendErr) + "\n";

        std::string problems = RunCommand({"ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        bool forged = false, real = false;
        // The forgery was sent before the ip command ran, so it sits ahead of zv0's message. Once
        // zv0 is seen, any forged message that was accepted has already set forged.
        if (!WaitUntil(*source, [&](const NetworkChangeBatch& b) {
                for (const LinkMessage& m : b.messages.links) {
                    forged = forged || m.link.name == "forged0";
                    real = real || m.link.name == "zv0";
                }
                return real;
            }))
            problems += "the real link's message not seen\n";
        if (forged)
            problems += "the forged message was taken for the kernel's\n";
        return problems;
    });
}

// A listener that falls behind loses notifications (ENOBUFS): the batch says so, so that its
// owner checks everything again, and the source goes on working.
TEST(NetworkChangesTest, AnOverrunIsALostBatch)
{
    // The buffer is shrunk to overflow on a burst of link messages; the source must flag the loss
    // and still deliver later changes.
    RUN_IN_NAMESPACE([]() -> std::string {
        std::string error;
        // The socket is opened directly rather than through Open, so its receive buffer can be
        // shrunk before the source wraps it. KernelGroups turns kLinkChanges into the kernel
        // groups to join.
        auto socket = linuxos::CNetlinkSocket::OpenRoute(CNetlinkChanges::KernelGroups(kLinkChanges), error);
        if (!socket)
            return "open failed: " + error + "\n";
        const int tiny = 1; // the kernel rounds it up to its minimum
        // SO_RCVBUFFORCE, unlike SO_RCVBUF, ignores the system's maximum buffer size and needs
        // CAP_NET_ADMIN, which root has here.
        if (::setsockopt(socket->Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &tiny, sizeof tiny) != 0)
            return std::string("SO_RCVBUFFORCE: ") + std::strerror(errno) + "\n";
        CNetlinkChangeSource source(std::move(socket), linuxos::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));

        // The process id keeps the batch file name distinct for each test process.
        const fs::path batchFile = "/tmp/zarv-overrun-" + std::to_string(::getpid());
        {
            std::ofstream batch(batchFile);
            // 100 pairs are 200 links, each bringing at least one notification, far more than the
            // minimum buffer can hold.
            for (int i = 0; i < 100; ++i)
                batch << "link add zo" << i << " type veth peer name zp" << i << "\n";
        }
        // A single ip process creates every pair, so the messages come faster than anything reads
        // the socket.
        std::string problems = RunCommand({"ip", "-batch", batchFile.string()});
        fs::remove(batchFile);
        NetworkChangeBatch batch;
        if (source.Wait(batch, kWaitMs) != kErrorSuccess)
            return problems + "no batch after the burst\n";
        if (!batch.lost)
            problems += "a burst into a full socket was not reported lost\n";
        // Drains what stayed queued after the overflow, until 200 ms pass with no batch. The check
        // below then sees only the new link's messages.
        while (source.Wait(batch, 200) == kErrorSuccess) {
        }
        // With room again, what comes next arrives whole.
        const int room = 1 << 20;
        ::setsockopt(source.Descriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        problems += RunCommand({"ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        bool seen = false;
        // zv0 is created only after the loss was reported, so seeing it proves the source kept
        // reading.
        if (!WaitUntil(source, [&](const NetworkChangeBatch& b) {
                for (const LinkMessage& m : b.messages.links)
                    seen = seen || m.link.name == "zv0";
                return seen;
            }))
            problems += "the source stopped working after the overrun\n";
        return problems;
    });
}

TEST(AdapterAddressesTest, RealLinksWithTheirTypesAddressesAndGateways)
{
    RUN_IN_NAMESPACE([]() -> std::string {
        std::string problems;
        // Sets up a veth pair with two addresses on zv0, a default route in the main table and
        // another in table 100, and a TAP with one address. Any command's failure text ends the
        // test before listing.
        for (const std::vector<std::string>& cmd :
             {std::vector<std::string>{"ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"},
              {"ip", "link", "set", "zv0", "up"},
              {"ip", "link", "set", "zv1", "up"},
              {"ip", "addr", "add", "10.77.0.2/24", "dev", "zv0"},
              {"ip", "addr", "add", "10.77.0.3/24", "dev", "zv0"},
              {"ip", "route", "add", "default", "via", "10.77.0.1", "dev", "zv0"},
              {"ip", "route", "add", "default", "via", "10.77.0.9", "dev", "zv0", "table", "100"},
              {"ip", "tuntap", "add", "dev", "ztap0", "mode", "tap"},
              {"ip", "link", "set", "ztap0", "up"},
              {"ip", "addr", "add", "10.88.0.2/24", "dev", "ztap0"}})
            problems += RunCommand(cmd);
        if (!problems.empty())
            return problems;

        const Facilities f = MakeMachineFacilities();
        std::vector<AdapterAddressInfo> list;
        std::string error;
        // The veth carrier comes a moment after both ends are up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // Re-lists every 20 ms until both veth ends are connected or the deadline passes. On
        // timeout the last list is kept, and the checks below report what differs.
        for (;;) {
            if (f.adapterAddresses->GetAdapterAddresses(list, error) != kErrorSuccess)
                return "listing failed: " + error + "\n";
            const auto connected = std::count_if(list.begin(), list.end(), [](const AdapterAddressInfo& a) {
                return a.connected && (a.friendlyName == L"zv0" || a.friendlyName == L"zv1");
            });
            if (connected == 2 || std::chrono::steady_clock::now() > deadline)
                break;
            ::usleep(20000);
        }
        AdapterMap dnsAdapters;
        // GetAdapters fills the DNS adapter map from the same facilities. Its keys are matched
        // against zv0's adapterName below.
        if (!GetAdapters(f, dnsAdapters))
            return "adapter list failed\n";
        int previous = 0;
        bool sawVeth = false, sawTap = false;
        for (const AdapterAddressInfo& a : list) {
            const std::string name = zarv::text::WideToUtf8(a.friendlyName);
            // previous starts at 0 and each index must be greater than the one before. The list
            // must therefore be in strictly increasing index order, with no repeats and no index
            // below 1.
            if (a.index <= previous)
                problems += "not in index order at " + name + "\n";
            previous = a.index;
            auto joined = [](const std::vector<std::string>& v) {
                std::string s;
                for (const auto& x : v)
                    s += x + " ";
                return s;
            };
            // The loopback must have the expected type and exactly one IPv4 address, 127.0.0.1.
            if (name == "lo" && (a.type != 24 || a.ipv4 != std::vector<std::string>{"127.0.0.1"}))
                problems += "loopback: type " + std::to_string(a.type) + ", " + joined(a.ipv4) + "\n";
            if (name == "zv0") {
                sawVeth = true;
                if (a.type != 6 || !a.connected || a.ipv4 != std::vector<std::string>{"10.77.0.2", "10.77.0.3"} ||
                    a.gateways != std::vector<std::string>{"10.77.0.1"})
                    problems += "zv0: type " + std::to_string(a.type) + ", connected " + std::to_string(a.connected) +
                                ", addresses " + joined(a.ipv4) + ", gateways " + joined(a.gateways) + "\n";
                // adapterName is widened to text to look it up in the DNS map. Both listings must
                // name zv0 with the same key.
                const auto dns = dnsAdapters.find(zarv::text::Utf8ToWide(a.adapterName));
                if (dns == dnsAdapters.end() || dns->second.friendlyName != L"zv0")
                    problems += "zv0's GUID differs from the adapter list's\n";
            }
            if (name == "ztap0") {
                sawTap = true;
                // Nobody holds the TAP open: no carrier. A software link in any case, and
                // described so that the VPN test keeps it out of the adapters used for DNS.
                if (a.type != 53 || a.connected || a.ipv4 != std::vector<std::string>{"10.88.0.2"})
                    problems += "ztap0: type " + std::to_string(a.type) + ", connected " + std::to_string(a.connected) + "\n";
                // The search is case-sensitive: the description must contain the exact letters
                // TAP.
                if (a.description.find(L"TAP") == std::wstring::npos)
                    problems += "ztap0 not described as TAP\n";
            }
        }
        if (!sawVeth || !sawTap)
            problems += "zv0 or ztap0 missing\n";
        std::vector<std::wstring> names;
        if (f.adapterAddresses->GetConnectedConnections(names, error) != kErrorSuccess)
            return problems + "connected connections failed: " + error + "\n";
        // Only the two veth ends may be reported connected, in either order. The loopback and the
        // carrier-less ztap0 must be left out.
        if (names != std::vector<std::wstring>{L"zv0", L"zv1"} && names != std::vector<std::wstring>{L"zv1", L"zv0"})
            problems += "connected connections: " + std::to_string(names.size()) + "\n";
        return problems;
    });
}

TEST(WlanTest, AVethMarkedWirelessGivesDisconnectedThenConnected)
{
    // The temporary tree stands in for the sysfs class-net directory. A wireless subdirectory
    // under zw0 is the mark CSysfsWlan reads, while zw1 has none.
    zarv::test::TempDir standIn;
    const fs::path marks = standIn / "class-net";
    fs::create_directories(marks / "zw0" / "wireless");
    RUN_IN_NAMESPACE([&]() -> std::string {
        std::string problems;
        for (const std::vector<std::string>& cmd :
             {std::vector<std::string>{"ip", "link", "add", "zw0", "type", "veth", "peer", "name", "zw1"},
              {"ip", "link", "set", "zw0", "up"},
              {"ip", "link", "set", "zw1", "up"}})
            problems += RunCommand(cmd);
        if (!problems.empty())
            return problems;
        const Facilities f = MakeMachineFacilities();
        CSysfsWlan wlan(marks, f.adapterAddresses, f.networkChanges);
        std::unique_ptr<IWlanClient> client;
        std::string error;
        if (wlan.Open(client, error) != kErrorSuccess)
            return "open failed: " + error + "\n";

        // The carrier comes a moment after both ends are up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        std::vector<WlanInterfaceInfo> list;
        // Polls every 20 ms until exactly one interface, zw0, is listed as connected. zw1 carries
        // no mark, so it should never be listed.
        while (std::chrono::steady_clock::now() < deadline) {
            if (client->EnumInterfaces(list) != kErrorSuccess)
                return "enumeration failed\n";
            if (list.size() == 1 && list[0].state == kWlanStateConnected)
                break;
            ::usleep(20000);
        }
        if (list.size() != 1 || list[0].state != kWlanStateConnected)
            return "zw0 not listed as a connected wireless interface\n";
        AdapterMap adapters;
        GetAdapters(f, adapters);
        // The interface's guid must be a key of the adapter map, and that entry must belong to
        // zw0.
        const auto key = adapters.find(list[0].guid);
        if (key == adapters.end() || key->second.friendlyName != L"zw0")
            problems += "the wireless GUID is not zw0's adapter key\n";

        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<WlanEvent> events;
        // events is shared with the callback under mutex, and each event wakes any waitFor in
        // progress.
        if (client->RegisterNotification([&](const WlanEvent& e) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(e);
                arrived.notify_all();
            }) != kErrorSuccess)
            return "registration failed\n";
        // waitFor(n) returns true once n events have arrived in total, or false after kWaitMs. The
        // counts add up, so the second wait asks for 2.
        auto waitFor = [&](size_t count) {
            std::unique_lock<std::mutex> lock(mutex);
            return arrived.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return events.size() >= count; });
        };
        // Taking the peer down drops zw0's carrier, which should give a disconnection. Bringing
        // the peer back up should give a completed connection.
        problems += RunCommand({"ip", "link", "set", "zw1", "down"});
        if (!waitFor(1))
            problems += "no notification when the peer went down\n";
        problems += RunCommand({"ip", "link", "set", "zw1", "up"});
        if (!waitFor(2))
            problems += "no notification when the peer came back\n";
        // Registering nullptr comes before the results are read, and the lock below keeps any
        // callback still running away from events.
        client->RegisterNotification(nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        if (events.size() == 2) {
            // The first event must be a disconnection for zw0's guid, with no connection data.
            if (events[0].code != kWlanDisconnected || events[0].hasConnectionData || events[0].interfaceGuid != list[0].guid)
                problems += "first notification not 21 for zw0\n";
            // The second must be a completed connection for zw0's guid, with connection data,
            // reason code 0 and an empty SSID.
            if (events[1].code != kWlanConnectionComplete || !events[1].hasConnectionData || events[1].reasonCode != 0 ||
                !events[1].ssid.empty() || events[1].interfaceGuid != list[0].guid)
                problems += "second notification not 10 with reason 0 for zw0\n";
        } else {
            // On a count other than two, only the count is reported and the event fields are not
            // compared.
            problems += std::to_string(events.size()) + " notifications instead of 2\n";
        }
        return problems;
    });
}

} // namespace
