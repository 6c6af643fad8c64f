// Adapter addresses from a fake kernel's link, address and route dumps and a scratch sysfs folder.
#include "platform/linux/RtnetlinkAdapters.h"

#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "support/FakeNetlinkKernel.h"
#include "support/NetlinkDatagram.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using namespace zarv::platform;
using zarv::test::FakeNetlinkKernel;
using zarv::test::NetlinkDatagram;
using Bytes = FakeNetlinkKernel::Bytes;
namespace fs = std::filesystem;

namespace {

// Link flags for an interface that is up and has carrier. wlan0 below has only kLinkUp.
constexpr unsigned kUpRunning = kLinkUp | kLinkRunning;

// Appends one RTM_NEWADDR with a /24 prefix. An IPv4 address goes in IFA_LOCAL and an IPv6 one in
// IFA_ADDRESS. A peer, when given, goes in IFA_ADDRESS, as on a point-to-point link.
void Addr(NetlinkDatagram& d, uint32_t seq, int index, unsigned family, const std::vector<uint8_t>& local,
          const std::vector<uint8_t>& peer = {})
{
    ifaddrmsg h{};
    h.ifa_family = static_cast<uint8_t>(family);
    h.ifa_prefixlen = 24;
    h.ifa_index = static_cast<uint32_t>(index);
    d.Message(RTM_NEWADDR, seq, h);
    d.Attr(family == AF_INET ? IFA_LOCAL : IFA_ADDRESS, local.data(), local.size());
    if (!peer.empty())
        d.Attr(IFA_ADDRESS, peer.data(), peer.size());
}

// Appends one unicast RTM_NEWROUTE. A table number above 255 goes in the header as
// RT_TABLE_COMPAT, and the full number always goes in RTA_TABLE. A nonzero dstLen makes the given
// bytes the destination prefix instead of a gateway.
void Route(NetlinkDatagram& d, uint32_t seq, unsigned family, uint32_t table, int oif, const std::vector<uint8_t>& gateway,
           unsigned dstLen = 0)
{
    rtmsg h{};
    h.rtm_family = static_cast<uint8_t>(family);
    h.rtm_dst_len = static_cast<uint8_t>(dstLen);
    h.rtm_table = static_cast<uint8_t>(table < 256 ? table : RT_TABLE_COMPAT);
    h.rtm_type = RTN_UNICAST;
    d.Message(RTM_NEWROUTE, seq, h);
    d.Attr(RTA_TABLE, &table, 4);
    if (dstLen > 0)
        d.Attr(RTA_DST, gateway.data(), gateway.size()); // the prefix itself; no gateway
    else if (!gateway.empty())
        d.Attr(RTA_GATEWAY, gateway.data(), gateway.size());
    d.Attr(RTA_OIF, &oif, 4);
}

// Link dump with the indexes out of order (1, 5, 2, 3, 4). The expected list is in index order.
Bytes Links(uint32_t seq)
{
    NetlinkDatagram d;
    d.Begin(RTM_NEWLINK, seq, 1, ARPHRD_LOOPBACK, kUpRunning | kLinkLoopback);
    d.Str(IFLA_IFNAME, "lo");
    d.Begin(RTM_NEWLINK, seq, 5, ARPHRD_ETHER, kUpRunning);
    d.Str(IFLA_IFNAME, "tap0");
    // Gives tap0 the link kind 'tun'.
    d.Kind("tun");
    d.Begin(RTM_NEWLINK, seq, 2, ARPHRD_ETHER, kUpRunning);
    d.Str(IFLA_IFNAME, "eth0");
    d.Begin(RTM_NEWLINK, seq, 3, ARPHRD_ETHER, kLinkUp); // still associating: no carrier yet
    d.Str(IFLA_IFNAME, "wlan0");
    d.Begin(RTM_NEWLINK, seq, 4, ARPHRD_PPP, kUpRunning);
    d.Str(IFLA_IFNAME, "ppp0");
    d.Begin(NLMSG_DONE, seq);
    return d.bytes();
}

// Address dump. With interrupted set, NLM_F_DUMP_INTR is added partway through, after the first
// two messages.
Bytes Addresses(uint32_t seq, bool interrupted = false)
{
    NetlinkDatagram d;
    Addr(d, seq, 1, AF_INET, {127, 0, 0, 1});
    Addr(d, seq, 2, AF_INET, {192, 168, 1, 10});
    if (interrupted)
        d.AddFlags(NLM_F_DUMP_INTR);
    // eth0 also gets an IPv6 link-local address, which must not appear in its ipv4 list.
    Addr(d, seq, 2, AF_INET6, zarv::test::LinkLocal6(10));
    Addr(d, seq, 2, AF_INET, {192, 168, 1, 11});
    // ppp0 has a local address and a peer, and only the local one is expected.
    Addr(d, seq, 4, AF_INET, {10, 64, 0, 1}, {10, 64, 0, 2});
    Addr(d, seq, 5, AF_INET, {10, 8, 0, 6});
    d.Begin(NLMSG_DONE, seq);
    return d.bytes();
}

// Route dump. Only default routes in the main table are expected as gateways, so the table-100
// default and the /24 prefix route must add nothing.
Bytes Routes(uint32_t seq)
{
    NetlinkDatagram d;
    Route(d, seq, AF_INET, RT_TABLE_MAIN, 2, {192, 168, 1, 1});
    Route(d, seq, AF_INET, 100, 2, {10, 9, 9, 9});               // another table's default
    Route(d, seq, AF_INET, RT_TABLE_MAIN, 2, {192, 168, 1, 0}, 24); // a prefix route
    // An IPv6 default via a link-local gateway, expected as fe80::1 after eth0's IPv4 gateway.
    Route(d, seq, AF_INET6, RT_TABLE_MAIN, 2, zarv::test::LinkLocal6(1));
    // ppp0's default route has no gateway, so ppp0 lists no gateways.
    Route(d, seq, AF_INET, RT_TABLE_MAIN, 4, {});                  // default route without a gateway
    // Multipath default over eth0 (the same gateway again) and wlan0.
    rtmsg h{};
    h.rtm_family = AF_INET;
    h.rtm_table = RT_TABLE_MAIN;
    h.rtm_type = RTN_UNICAST;
    d.Message(RTM_NEWROUTE, seq, h);
    std::vector<uint8_t> hops;
    for (const auto& [index, gw] : {std::pair<int, std::vector<uint8_t>>{2, {192, 168, 1, 1}}, {3, {172, 16, 0, 1}}}) {
        rtnexthop nh{};
        // Each hop is the rtnexthop header plus one 4-byte attribute, padded by RTA_SPACE.
        nh.rtnh_len = static_cast<unsigned short>(sizeof nh + RTA_SPACE(4));
        nh.rtnh_ifindex = index;
        rtattr a{};
        a.rta_type = RTA_GATEWAY;
        a.rta_len = RTA_LENGTH(4);
        const size_t at = hops.size();
        hops.resize(at + nh.rtnh_len);
        std::memcpy(hops.data() + at, &nh, sizeof nh);
        std::memcpy(hops.data() + at + sizeof nh, &a, sizeof a);
        // The address bytes go RTA_LENGTH(0) past the attribute's start, right after its header.
        std::memcpy(hops.data() + at + sizeof nh + RTA_LENGTH(0), gw.data(), 4);
    }
    d.Attr(RTA_MULTIPATH, hops.data(), hops.size());
    d.Begin(NLMSG_DONE, seq);
    return d.bytes();
}

// Each Adapters() call builds a source whose socket factory makes a new FakeNetlinkKernel
// answering with reply. The factory keeps that kernel in kernels so the test can read the requests
// it got.
class AdapterAddressesTest : public ::testing::Test {
protected:
    zarv::test::TempDir dir;
    fs::path sysfs = dir / "class-net";
    FakeNetlinkKernel::Reply reply = [](int request, uint32_t seq) {
        // One socket per call: links, then addresses, then routes.
        const int table = (request - 1) % 3;
        return std::vector<Bytes>{table == 0 ? Links(seq) : table == 1 ? Addresses(seq) : Routes(seq)};
    };
    std::vector<std::unique_ptr<FakeNetlinkKernel>> kernels;
    bool openFails = false;

    CRtnetlinkAdapters Adapters()
    {
        return CRtnetlinkAdapters(nullptr, sysfs, [this](std::string& error) -> std::unique_ptr<linuxos::CNetlinkSocket> {
            // With openFails set, the factory returns no socket, sets errno to EMFILE and fills in
            // the error text, so each call's failure path can be checked.
            if (openFails) {
                error = "netlink socket: Too many open files";
                errno = EMFILE;
                return nullptr;
            }
            kernels.push_back(std::make_unique<FakeNetlinkKernel>(reply));
            return std::make_unique<linuxos::CNetlinkSocket>(kernels.back()->TakeSocket());
        });
    }

    // eth0 and wlan0 are both ARPHRD_ETHER in the dump. The phy80211 folder under wlan0 goes with
    // the different type expected for wlan0.
    void SetUp() override { fs::create_directories(sysfs / "wlan0" / "phy80211"); }
};

TEST_F(AdapterAddressesTest, EveryLinkWithItsTypeAddressesAndDefaultGateways)
{
    std::vector<AdapterAddressInfo> list;
    std::string error;
    ASSERT_EQ(Adapters().GetAdapterAddresses(list, error), kErrorSuccess) << error;
    // All three dumps go over one socket, in the order links, addresses, routes.
    ASSERT_EQ(kernels.size(), 1u);
    const auto requests = kernels[0]->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].nlmsg_type, RTM_GETLINK);
    EXPECT_EQ(requests[1].nlmsg_type, RTM_GETADDR);
    EXPECT_EQ(requests[2].nlmsg_type, RTM_GETROUTE);

    using Texts = std::vector<std::string>;
    struct Expected {
        int index;
        const wchar_t* name;
        unsigned type;
        bool connected;
        Texts ipv4, gateways;
    };
    // The list is in index order. wlan0 is up without carrier, so it is not connected but still
    // lists its multipath gateway. eth0 lists its IPv4 gateway once, then the IPv6 one.
    const Expected expected[] = {
        {1, L"lo", 24, true, {"127.0.0.1"}, {}},
        {2, L"eth0", 6, true, {"192.168.1.10", "192.168.1.11"}, {"192.168.1.1", "fe80::1"}},
        {3, L"wlan0", 71, false, {}, {"172.16.0.1"}},
        {4, L"ppp0", 23, true, {"10.64.0.1"}, {}},
        {5, L"tap0", 53, true, {"10.8.0.6"}, {}},
    };
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& a = list[i];
        const auto& e = expected[i];
        SCOPED_TRACE(std::string(a.adapterName));
        EXPECT_EQ(a.index, e.index);
        EXPECT_EQ(a.friendlyName, e.name);
        EXPECT_EQ(a.type, e.type);
        EXPECT_EQ(a.connected, e.connected);
        EXPECT_EQ(a.ipv4, e.ipv4);
        EXPECT_EQ(a.gateways, e.gateways);
        // 38 characters is the length of a braced GUID string.
        EXPECT_EQ(a.adapterName.size(), 38u);
    }
    // The descriptions tell tap0, of kind 'tun', apart from ppp0.
    EXPECT_NE(list[4].description.find(L"TAP"), std::wstring::npos);
    EXPECT_NE(list[3].description.find(L"VPN"), std::wstring::npos);

    // The adapter list names the same adapters with the same GUIDs.
    std::vector<NetAdapter> adapters;
    ASSERT_TRUE(Adapters().ListAdapters(adapters, error)) << error;
    // ListAdapters gives four adapters. Each one's guid equals the adapter name that
    // GetAdapterAddresses gave at the same index, and index - 1 works as a position because that
    // list runs from 1 to 5.
    ASSERT_EQ(adapters.size(), 4u);
    for (const NetAdapter& n : adapters)
        EXPECT_EQ(zarv::text::Utf8ToWide(list[static_cast<size_t>(n.index - 1)].adapterName), n.guid);

    std::vector<std::wstring> names;
    ASSERT_EQ(Adapters().GetConnectedConnections(names, error), kErrorSuccess) << error;
    // Only eth0, ppp0 and tap0 count as connected connections. The loopback and wlan0, which has
    // no carrier, are left out.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"eth0", L"ppp0", L"tap0"}));
}

TEST_F(AdapterAddressesTest, AnInterruptedDumpIsAskedAgainThreeTimesInAll)
{
    // With two interruptions the third address dump succeeds. With three, the call gives up.
    for (int interruptions : {2, 3}) {
        SCOPED_TRACE(interruptions);
        kernels.clear();
        // Request 1 is links and requests 2 through 1 + interruptions are interrupted address
        // dumps. The next request is a whole address dump, then routes. For 2 interruptions: 2 and
        // 3 are interrupted, 4 is whole and 5 is routes.
        reply = [interruptions](int request, uint32_t seq) {
            if (request == 1)
                return std::vector<Bytes>{Links(seq)};
            if (request <= 1 + interruptions)
                return std::vector<Bytes>{Addresses(seq, true)};
            return std::vector<Bytes>{request == 2 + interruptions ? Addresses(seq) : Routes(seq)};
        };
        // The list starts with a marked entry (index 99) so a failed call can be seen to leave it
        // untouched.
        std::vector<AdapterAddressInfo> list(1);
        list[0].index = 99;
        std::string error;
        const uint32_t rc = Adapters().GetAdapterAddresses(list, error);
        const auto requests = kernels[0]->Requests();
        if (interruptions < 3) {
            EXPECT_EQ(rc, kErrorSuccess) << error;
            // Links, the interrupted dumps, the whole address dump and routes: 1 + 2 + 1 + 1 = 5.
            EXPECT_EQ(requests.size(), 2u + interruptions + 1);
            EXPECT_EQ(list.size(), 5u);
        } else {
            EXPECT_NE(rc, kErrorSuccess);
            EXPECT_EQ(requests.size(), 4u) << "links once, addresses three times";
            EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
            ASSERT_EQ(list.size(), 1u) << "nothing partial";
            EXPECT_EQ(list[0].index, 99);
        }
    }
}

TEST_F(AdapterAddressesTest, FailuresAreWindowsCodesNeverAnEmptyList)
{
    // Every call needs a socket, so with openFails set each one fails and leaves its output as it
    // was.
    openFails = true;
    std::vector<AdapterAddressInfo> list(1);
    std::vector<std::wstring> names{L"kept"};
    std::vector<LinkRecord> links(1);
    std::string error;
    EXPECT_NE(Adapters().GetAdapterAddresses(list, error), kErrorSuccess);
    // The factory's error text comes back unchanged.
    EXPECT_EQ(error, "netlink socket: Too many open files");
    EXPECT_NE(Adapters().GetConnectedConnections(names, error), kErrorSuccess);
    EXPECT_NE(Adapters().ListLinks(links, error), kErrorSuccess);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(names, std::vector<std::wstring>{L"kept"});
    EXPECT_EQ(links.size(), 1u);

    openFails = false;
    // The first attribute's length is overwritten with 0xF0, so it claims more bytes than the
    // message holds.
    reply = [](int, uint32_t seq) {
        NetlinkDatagram d;
        d.Begin(RTM_NEWLINK, seq, 2);
        d.Str(IFLA_IFNAME, "eth0");
        d.bytes()[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 0xF0; // attribute overruns
        NetlinkDatagram end;
        end.Begin(NLMSG_DONE, seq);
        return std::vector<Bytes>{d.bytes(), end.bytes()};
    };
    // A malformed message fails the whole call and leaves links as it was, rather than returning
    // what parsed.
    EXPECT_NE(Adapters().ListLinks(links, error), kErrorSuccess);
    EXPECT_EQ(links.size(), 1u);
}

} // namespace
