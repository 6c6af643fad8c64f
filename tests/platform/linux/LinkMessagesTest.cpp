/*
 * Checks the netlink parsers on datagrams built with the NetlinkDatagram helper, on hand-damaged
 * bytes and on kernel captures from the fuzz corpus. Each test builds messages and hands the bytes
 * either to ParseLinkDump or ParseDumpDatagram with its request's sequence number, or to
 * ParseNotificationDatagram. It then checks the records gathered in a LinkDumpChunk or
 * RouteTableMessages. Dump parsing keeps only its own sequence number and reports the end,
 * interruption and kernel errors, while notification parsing keeps every message. Malformed bytes
 * make a parser return false with a problem text. The last tests cover GUIDs, interface types,
 * descriptions and address text derived from a LinkRecord.
 */
#include "platform/linux/LinkMessages.h"

#include "support/NetlinkDatagram.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <regex>

using namespace zarv::platform;

namespace {

using Datagram = zarv::test::NetlinkDatagram;

// Two distinct addresses, the current and the permanent one, so each test can tell which one a
// record or GUID was built from.
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kPerm[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};

TEST(LinkMessagesTest, ParsesLinksOfOurDumpAndItsEnd)
{
    Datagram d;
    // Begin's arguments as used here: message type, sequence number, link index, ARPHRD type and
    // link flags; the index shows up as LinkRecord::index below.
    d.Begin(RTM_NEWLINK, 7, 1, ARPHRD_LOOPBACK, 0x8 /* IFF_LOOPBACK */);
    d.Str(IFLA_IFNAME, "lo");
    d.Begin(RTM_NEWLINK, 7, 2);
    d.Str(IFLA_IFNAME, "eth0");
    d.Attr(IFLA_ADDRESS, kMac, sizeof kMac);
    d.Attr(IFLA_PERM_ADDRESS, kPerm, sizeof kPerm);
    // Sequence 99 is not the 7 being parsed, so this link is skipped and three links remain.
    d.Begin(RTM_NEWLINK, 99, 5); // another request's reply
    d.Str(IFLA_IFNAME, "other");
    d.Begin(RTM_NEWLINK, 7, 3);
    d.Str(IFLA_IFNAME, "tap0");
    d.Attr(IFLA_MTU, "\xdc\x05\x00\x00", 4);
    d.Kind("tun");

    LinkDumpChunk chunk;
    std::string problem;
    ASSERT_TRUE(ParseLinkDump(d.bytes().data(), d.bytes().size(), 7, chunk, problem)) << problem;
    // No NLMSG_DONE in this datagram, so the dump is not over; the same chunk is passed again with
    // the next datagram.
    EXPECT_FALSE(chunk.done);
    ASSERT_EQ(chunk.links.size(), 3u);
    EXPECT_TRUE(IsLoopback(chunk.links[0]));
    const LinkRecord& eth = chunk.links[1];
    EXPECT_EQ(eth.index, 2);
    EXPECT_EQ(eth.name, "eth0");
    EXPECT_EQ(eth.address, std::vector<uint8_t>(kMac, kMac + 6));
    EXPECT_EQ(eth.permAddress, std::vector<uint8_t>(kPerm, kPerm + 6));
    EXPECT_FALSE(IsLoopback(eth));
    EXPECT_EQ(chunk.links[2].kind, "tun");

    Datagram end;
    end.Begin(NLMSG_DONE, 7);
    ASSERT_TRUE(ParseLinkDump(end.bytes().data(), end.bytes().size(), 7, chunk, problem));
    EXPECT_TRUE(chunk.done);
    // NLMSG_DONE alone ends the dump with no error.
    EXPECT_EQ(chunk.error, 0);

    Datagram err;
    // The netlink error message carries the negated errno; the chunk reports it as a positive
    // value and as the end of the dump.
    err.Error(7, -EPERM);
    LinkDumpChunk failed;
    ASSERT_TRUE(ParseLinkDump(err.bytes().data(), err.bytes().size(), 7, failed, problem));
    EXPECT_TRUE(failed.done);
    EXPECT_EQ(failed.error, EPERM);
}

TEST(LinkMessagesTest, RejectsMalformedDatagrams)
{
    Datagram d;
    d.Begin(RTM_NEWLINK, 1, 2);
    d.Str(IFLA_IFNAME, "eth0");
    // One well-formed link message; each case below damages a copy of it.
    const std::vector<uint8_t> good = d.bytes();

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"message length past the end", good});
    // Byte 0 is the low byte of nlmsg_len on a little-endian host; it now claims 8 bytes more than
    // the datagram holds.
    cases.back().bytes[0] = static_cast<uint8_t>(good.size() + 8);
    cases.push_back({"truncated datagram", std::vector<uint8_t>(good.begin(), good.end() - 4)});
    cases.push_back({"attribute length past its message", good});
    // This offset is the first attribute's rta_len, right after the netlink and ifinfomsg headers;
    // 0xF0 reaches past the message.
    cases.back().bytes[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 0xF0;
    cases.push_back({"attribute shorter than its header", good});
    // A length of 2 cannot even hold the 4-byte rtattr header.
    cases.back().bytes[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 2;
    cases.push_back({"trailing bytes", good});
    // Six zero bytes follow the message, too few for another netlink header.
    cases.back().bytes.resize(good.size() + 6);
    cases.push_back({"link shorter than ifinfomsg", std::vector<uint8_t>(good.begin(), good.begin() + NLMSG_HDRLEN + 4)});
    uint32_t shortLen = NLMSG_HDRLEN + 4;
    // nlmsg_len is rewritten to match the cut, so the only fault is a 4-byte body where an
    // ifinfomsg is needed.
    std::memcpy(cases.back().bytes.data(), &shortLen, 4);

    for (const auto& c : cases) {
        LinkDumpChunk chunk;
        std::string problem;
        EXPECT_FALSE(ParseLinkDump(c.bytes.data(), c.bytes.size(), 1, chunk, problem)) << c.what;
        // Every rejection must say why in problem.
        EXPECT_FALSE(problem.empty()) << c.what;
    }
}

TEST(LinkMessagesTest, GuidComesFromThePermanentIdentity)
{
    // A brace-wrapped GUID of upper-case hexadecimal digits in 8-4-4-4-12 groups.
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    LinkRecord nic;
    nic.name = "eth0";
    nic.address.assign(kMac, kMac + 6);
    nic.permAddress.assign(kPerm, kPerm + 6);
    // The second argument is an address-assign type, 3 here, with a permanent address present.
    const std::wstring guid = AdapterGuid(nic, 3);
    std::string narrow(guid.begin(), guid.end());
    EXPECT_TRUE(std::regex_match(narrow, form)) << narrow;

    // Renaming or changing the current MAC keeps a permanent address's GUID.
    LinkRecord renamed = nic;
    renamed.name = "enp0s3";
    renamed.address = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(AdapterGuid(renamed, 3), guid);

    // Without a permanent address: the MAC when it is the permanent kind, else the name.
    LinkRecord veth;
    veth.name = "veth0";
    veth.address.assign(kMac, kMac + 6);
    LinkRecord vethNewMac = veth;
    vethNewMac.address = {2, 0, 0, 0, 0, 9};
    // Assign type 1 leaves the current MAC out, so two records differing only in it get one GUID.
    EXPECT_EQ(AdapterGuid(veth, 1), AdapterGuid(vethNewMac, 1)) << "a random MAC is not an identity";
    // With kAddrAssignPermanent the current MAC is used, so the two GUIDs differ.
    EXPECT_NE(AdapterGuid(veth, kAddrAssignPermanent), AdapterGuid(vethNewMac, kAddrAssignPermanent));
    LinkRecord otherName = veth;
    otherName.name = "veth1";
    // When the MAC is left out, the name decides: veth0 and veth1 differ.
    EXPECT_NE(AdapterGuid(veth, 1), AdapterGuid(otherName, 1));
    // A GUID from veth's current MAC kMac, taken as permanent, differs from nic's, which was built
    // from kPerm.
    EXPECT_NE(AdapterGuid(veth, kAddrAssignPermanent), guid);

    LinkRecord noMac;
    noMac.name = "wg0";
    // No MAC at all and an assign type of -1 still give a well-formed GUID, from the name.
    const std::wstring byName = AdapterGuid(noMac, -1);
    EXPECT_TRUE(std::regex_match(std::string(byName.begin(), byName.end()), form));
}

// Address and route messages come in dumps and notifications alike; these build them.
ifaddrmsg AddrHeader(int index, unsigned family, unsigned prefix, unsigned flags = 0)
{
    // ifa_flags holds only 8 bits, so wider flags need IFA_FLAGS, as the secondary address below
    // shows; scope is always universe.
    ifaddrmsg h{};
    h.ifa_family = static_cast<uint8_t>(family);
    h.ifa_prefixlen = static_cast<uint8_t>(prefix);
    h.ifa_flags = static_cast<uint8_t>(flags);
    h.ifa_scope = RT_SCOPE_UNIVERSE;
    h.ifa_index = static_cast<uint32_t>(index);
    return h;
}

// rtm_table is only 8 bits too, so a route's real table may come from RTA_TABLE; main table, boot
// protocol and unicast type are the defaults every route here starts from.
rtmsg RouteHeader(unsigned family, unsigned dstLen, unsigned table = RT_TABLE_MAIN)
{
    rtmsg h{};
    h.rtm_family = static_cast<uint8_t>(family);
    h.rtm_dst_len = static_cast<uint8_t>(dstLen);
    h.rtm_table = static_cast<uint8_t>(table);
    h.rtm_protocol = RTPROT_BOOT;
    h.rtm_scope = RT_SCOPE_UNIVERSE;
    h.rtm_type = RTN_UNICAST;
    return h;
}

using zarv::test::Ipv4;

// One RTA_MULTIPATH hop: rtnexthop and, when given, its gateway attribute.
void AppendHop(std::vector<uint8_t>& out, int index, const std::vector<uint8_t>& gateway)
{
    rtnexthop nh{};
    nh.rtnh_ifindex = index;
    // rtnh_len covers the hop header plus its gateway attribute padded by RTA_SPACE; a hop without
    // a gateway is the bare header.
    nh.rtnh_len = static_cast<unsigned short>(sizeof nh + (gateway.empty() ? 0 : RTA_SPACE(gateway.size())));
    const size_t start = out.size();
    out.resize(start + sizeof nh);
    std::memcpy(out.data() + start, &nh, sizeof nh);
    if (!gateway.empty()) {
        rtattr a{};
        a.rta_type = RTA_GATEWAY;
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(gateway.size()));
        const size_t at = out.size();
        // Resizing to RTA_SPACE zero-fills the alignment padding after the address, which itself
        // starts after the RTA_LENGTH(0) header.
        out.resize(at + RTA_SPACE(gateway.size()));
        std::memcpy(out.data() + at, &a, sizeof a);
        std::memcpy(out.data() + at + RTA_LENGTH(0), gateway.data(), gateway.size());
    }
}

RouteTableMessages ParseNotification(Datagram& d)
{
    RouteTableMessages out;
    std::string problem;
    // EXPECT rather than ASSERT: a failed parse is reported with its problem, and the test goes on
    // with whatever was gathered.
    EXPECT_TRUE(ParseNotificationDatagram(d.bytes().data(), d.bytes().size(), out, problem)) << problem;
    return out;
}

TEST(LinkMessagesTest, AddressesTakeTheLocalAddressAndThePeerOfPointToPointLinks)
{
    Datagram d;
    // Point-to-point: IFA_ADDRESS is the far end.
    d.Message(RTM_NEWADDR, 0, AddrHeader(4, AF_INET, 32), 0);
    // The record takes IFA_LOCAL as its address and IFA_ADDRESS as its peer, as the checks on p2p
    // show.
    d.Attr(IFA_ADDRESS, Ipv4(10, 64, 0, 2).data(), 4);
    d.Attr(IFA_LOCAL, Ipv4(10, 64, 0, 1).data(), 4);
    d.Str(IFA_LABEL, "ppp0");
    // A LAN address and a secondary one of the same link, in the kernel's order.
    d.Message(RTM_NEWADDR, 0, AddrHeader(2, AF_INET, 24), 0);
    d.Attr(IFA_LOCAL, Ipv4(192, 168, 1, 10).data(), 4);
    d.Attr(IFA_ADDRESS, Ipv4(192, 168, 1, 10).data(), 4);
    d.Message(RTM_NEWADDR, 0, AddrHeader(2, AF_INET, 24, IFA_F_SECONDARY), 0);
    d.Attr(IFA_LOCAL, Ipv4(192, 168, 1, 11).data(), 4);
    d.Attr(IFA_ADDRESS, Ipv4(192, 168, 1, 11).data(), 4);
    // IFA_F_NOPREFIXROUTE lies above the 8 bits of ifa_flags, so only the 32-bit IFA_FLAGS can
    // carry it; the record keeps that word, not the header byte.
    const uint32_t extended = IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE;
    d.Attr(IFA_FLAGS, &extended, sizeof extended);
    // IPv6 names its own address in IFA_ADDRESS only.
    d.Message(RTM_NEWADDR, 0, AddrHeader(2, AF_INET6, 64), 0);
    d.Attr(IFA_ADDRESS, zarv::test::LinkLocal6(1).data(), 16);
    // A deletion parses like an addition and is marked removed.
    d.Message(RTM_DELADDR, 0, AddrHeader(2, AF_INET, 24), 0);
    d.Attr(IFA_LOCAL, Ipv4(192, 168, 1, 10).data(), 4);
    // A family the records do not hold: kept, without an address.
    d.Message(RTM_NEWADDR, 0, AddrHeader(6, 45 /* AF_MCTP */, 0), 0);
    // One byte of address for a family the records don't hold is not a length error; the record
    // simply has no address.
    d.Attr(IFA_LOCAL, "\x08", 1);

    const RouteTableMessages m = ParseNotification(d);
    // Six messages in order: peer, LAN, secondary, IPv6, deletion and the unheld family.
    ASSERT_EQ(m.addresses.size(), 6u);
    EXPECT_TRUE(m.addresses[5].address.address.empty());
    const AddressRecord& p2p = m.addresses[0].address;
    EXPECT_EQ(p2p.index, 4);
    EXPECT_EQ(AddressText(p2p.address), "10.64.0.1");
    EXPECT_EQ(AddressText(p2p.peer), "10.64.0.2");
    EXPECT_EQ(p2p.label, "ppp0");
    EXPECT_EQ(AddressText(m.addresses[1].address.address), "192.168.1.10");
    EXPECT_TRUE(m.addresses[1].address.peer.empty());
    EXPECT_EQ(AddressText(m.addresses[2].address.address), "192.168.1.11");
    EXPECT_EQ(m.addresses[2].address.flags, extended) << "IFA_FLAGS carries the whole flag word";
    EXPECT_EQ(m.addresses[3].address.family, static_cast<unsigned>(AF_INET6));
    EXPECT_EQ(AddressText(m.addresses[3].address.address), "fe80::1");
    EXPECT_TRUE(m.addresses[4].removed);
    EXPECT_FALSE(m.addresses[0].removed);
    // Only address messages were sent, so the other lists stay empty.
    EXPECT_TRUE(m.links.empty());
    EXPECT_TRUE(m.routes.empty());
}

TEST(LinkMessagesTest, RoutesGiveTableGatewaysAndOutputLinks)
{
    Datagram d;
    // Plain default route of the main table.
    d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
    // RTA_TABLE repeats the main table here; the next route shows that it overrides the header.
    const uint32_t main = RT_TABLE_MAIN, other = 100, metric = 600;
    const int oif = 2;
    d.Attr(RTA_TABLE, &main, 4);
    d.Attr(RTA_GATEWAY, Ipv4(192, 168, 1, 1).data(), 4);
    d.Attr(RTA_OIF, &oif, 4);
    d.Attr(RTA_PRIORITY, &metric, 4);
    // A default route of another table: the header says "compat", RTA_TABLE the real one.
    d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0, RT_TABLE_COMPAT), 0);
    // Table 100 from RTA_TABLE wins over the header's compat value, so this default route is not
    // the main one.
    d.Attr(RTA_TABLE, &other, 4);
    d.Attr(RTA_GATEWAY, Ipv4(10, 0, 0, 1).data(), 4);
    d.Attr(RTA_OIF, &oif, 4);
    // Multipath default: two hops on two links.
    d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
    std::vector<uint8_t> hops;
    AppendHop(hops, 2, Ipv4(192, 168, 1, 1));
    AppendHop(hops, 3, Ipv4(172, 16, 0, 1));
    // A hop with no gateway attribute yields a next hop with an empty gateway.
    AppendHop(hops, 5, {});
    d.Attr(RTA_MULTIPATH, hops.data(), hops.size());
    // An IPv4 route through an IPv6 next hop.
    d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
    // RTA_VIA payload: a 2-byte address family, then the address, here 16 bytes of IPv6.
    std::vector<uint8_t> via(2 + 16);
    const uint16_t inet6 = AF_INET6;
    std::memcpy(via.data(), &inet6, 2);
    const auto v6 = zarv::test::LinkLocal6(9);
    std::memcpy(via.data() + 2, v6.data(), 16);
    d.Attr(RTA_VIA, via.data(), via.size());
    d.Attr(RTA_OIF, &oif, 4);
    // A prefix route on a link, then its removal.
    d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 24), 0);
    d.Attr(RTA_DST, Ipv4(192, 168, 1, 0).data(), 4);
    d.Attr(RTA_OIF, &oif, 4);
    d.Message(RTM_DELROUTE, 0, RouteHeader(AF_INET, 24), 0);
    d.Attr(RTA_DST, Ipv4(192, 168, 1, 0).data(), 4);

    const RouteTableMessages m = ParseNotification(d);
    // Six routes in order: plain, other table, multipath, via, prefix and removal.
    ASSERT_EQ(m.routes.size(), 6u);
    const RouteRecord& plain = m.routes[0].route;
    // IsMainDefaultRoute holds for a zero-length destination in the main table: the plain and
    // multipath routes, not the table-100 or /24 ones.
    EXPECT_TRUE(IsMainDefaultRoute(plain));
    EXPECT_EQ(plain.priority, 600u);
    // RTA_GATEWAY together with RTA_OIF becomes the single next hop.
    ASSERT_EQ(plain.nextHops.size(), 1u);
    EXPECT_EQ(plain.nextHops[0].index, 2);
    EXPECT_EQ(AddressText(plain.nextHops[0].gateway), "192.168.1.1");

    EXPECT_EQ(m.routes[1].route.table, 100u);
    EXPECT_FALSE(IsMainDefaultRoute(m.routes[1].route));

    const RouteRecord& multi = m.routes[2].route;
    EXPECT_TRUE(IsMainDefaultRoute(multi));
    ASSERT_EQ(multi.nextHops.size(), 3u);
    EXPECT_EQ(multi.nextHops[0].index, 2);
    EXPECT_EQ(AddressText(multi.nextHops[0].gateway), "192.168.1.1");
    EXPECT_EQ(multi.nextHops[1].index, 3);
    EXPECT_EQ(AddressText(multi.nextHops[1].gateway), "172.16.0.1");
    EXPECT_EQ(multi.nextHops[2].index, 5);
    EXPECT_TRUE(multi.nextHops[2].gateway.empty());

    ASSERT_EQ(m.routes[3].route.nextHops.size(), 1u);
    // The IPv6 next hop of an IPv4 route is kept as given.
    EXPECT_EQ(AddressText(m.routes[3].route.nextHops[0].gateway), "fe80::9");

    const RouteRecord& prefix = m.routes[4].route;
    EXPECT_FALSE(IsMainDefaultRoute(prefix));
    EXPECT_EQ(AddressText(prefix.destination), "192.168.1.0");
    EXPECT_EQ(prefix.destinationLength, 24u);
    EXPECT_TRUE(m.routes[5].removed);
}

TEST(LinkMessagesTest, DumpsAndNotificationsShareTheParsers)
{
    // A dump reply: only its own sequence number counts; interruption and the end are reported.
    Datagram d;
    // Flags up and running plus operstate 6 below; this link must count as connected.
    d.Begin(RTM_NEWLINK, 5, 2, ARPHRD_ETHER, kLinkUp | kLinkRunning);
    d.Str(IFLA_IFNAME, "eth0");
    const uint8_t up = 6; // IF_OPER_UP
    d.Attr(IFLA_OPERSTATE, &up, 1);
    d.Message(RTM_NEWADDR, 5, AddrHeader(2, AF_INET, 24));
    // NLM_F_DUMP_INTR on one message marks the whole dump interrupted.
    d.AddFlags(NLM_F_DUMP_INTR);
    d.Attr(IFA_LOCAL, Ipv4(10, 1, 1, 1).data(), 4);
    d.Message(RTM_NEWADDR, 6, AddrHeader(2, AF_INET, 24)); // another request's
    d.Attr(IFA_LOCAL, Ipv4(10, 1, 1, 2).data(), 4);
    // An unknown message type is counted in unknown, not treated as malformed.
    d.Message(RTM_NEWNEIGH, 5, ndmsg{}); // a type no parser knows
    d.Begin(NLMSG_DONE, 5);

    RouteTableMessages dump;
    std::string problem;
    // Parsed as sequence 5: the address of sequence 6 is skipped, so one link and one address
    // remain.
    ASSERT_TRUE(ParseDumpDatagram(d.bytes().data(), d.bytes().size(), 5, dump, problem)) << problem;
    EXPECT_TRUE(dump.done);
    EXPECT_TRUE(dump.interrupted);
    EXPECT_EQ(dump.unknown, 1u);
    ASSERT_EQ(dump.links.size(), 1u);
    EXPECT_EQ(dump.links[0].link.operState, 6u);
    EXPECT_TRUE(IsConnected(dump.links[0].link));
    ASSERT_EQ(dump.addresses.size(), 1u);
    EXPECT_EQ(AddressText(dump.addresses[0].address.address), "10.1.1.1");

    // The same bytes as notifications: every sequence number counts.
    const RouteTableMessages notified = ParseNotification(d);
    // With no sequence filter, the address of sequence 6 counts too.
    EXPECT_EQ(notified.addresses.size(), 2u);
    EXPECT_EQ(notified.links.size(), 1u);
}

TEST(LinkMessagesTest, MalformedAddressAndRouteMessagesAreRejected)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Builds one datagram through the lambda and keeps a copy of its bytes as a case.
    auto add = [&](const char* what, const std::function<void(Datagram&)>& build) {
        Datagram d;
        build(d);
        cases.push_back({what, d.bytes()});
    };
    add("IPv4 address of 16 bytes", [](Datagram& d) {
        d.Message(RTM_NEWADDR, 0, AddrHeader(2, AF_INET, 24), 0);
        // 16 bytes of address under an IPv4 family: the length must match the family.
        d.Attr(IFA_LOCAL, zarv::test::LinkLocal6(1).data(), 16);
    });
    add("short IFA_FLAGS", [](Datagram& d) {
        d.Message(RTM_NEWADDR, 0, AddrHeader(2, AF_INET, 24), 0);
        // IFA_FLAGS must carry a full 32-bit word, so one byte is refused.
        d.Attr(IFA_FLAGS, "\x01", 1);
    });
    add("short RTA_OIF", [](Datagram& d) {
        d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
        // RTA_OIF needs a 4-byte interface index.
        d.Attr(RTA_OIF, "\x02\x00", 2);
    });
    add("gateway of the wrong size", [](Datagram& d) {
        d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
        d.Attr(RTA_GATEWAY, Ipv4(1, 2, 3, 4).data(), 3);
    });
    add("RTA_VIA without its family", [](Datagram& d) {
        d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
        // One byte cannot hold RTA_VIA's 2-byte family.
        d.Attr(RTA_VIA, "\x0a", 1);
    });
    add("next hop overrunning RTA_MULTIPATH", [](Datagram& d) {
        d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
        std::vector<uint8_t> hops;
        AppendHop(hops, 2, Ipv4(192, 168, 1, 1));
        // The first byte is rtnh_len's low byte on a little-endian host; the hop now claims 8
        // bytes more than the attribute holds.
        hops[0] = static_cast<uint8_t>(hops.size() + 8);
        d.Attr(RTA_MULTIPATH, hops.data(), hops.size());
    });
    add("next hop shorter than its header", [](Datagram& d) {
        d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
        std::vector<uint8_t> hops;
        AppendHop(hops, 2, {});
        // 4 is less than the 8-byte rtnexthop header.
        hops[0] = 4;
        d.Attr(RTA_MULTIPATH, hops.data(), hops.size());
    });
    add("bytes after the last next hop", [](Datagram& d) {
        d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
        std::vector<uint8_t> hops;
        AppendHop(hops, 2, {});
        // Four zero bytes after the last hop, too few for another one.
        hops.resize(hops.size() + 4);
        d.Attr(RTA_MULTIPATH, hops.data(), hops.size());
    });
    add("prefix longer than its destination", [](Datagram& d) {
        // A /40 prefix cannot fit the 32 bits of a 4-byte IPv4 destination.
        d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 40), 0);
        d.Attr(RTA_DST, Ipv4(10, 0, 0, 0).data(), 4);
    });
    add("gateway attribute overrunning its message", [](Datagram& d) {
        d.Message(RTM_NEWROUTE, 0, RouteHeader(AF_INET, 0), 0);
        d.Attr(RTA_GATEWAY, Ipv4(1, 2, 3, 4).data(), 4);
        // This offset is the first attribute's rta_len after the netlink and rtmsg headers; 64
        // runs past the message.
        d.bytes()[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg))] = 0x40;
    });
    for (const auto& header : {RTM_NEWADDR, RTM_NEWROUTE, RTM_DELLINK}) {
        Datagram d;
        // A 4-byte body, shorter than the ifaddrmsg, rtmsg or ifinfomsg its type needs, is refused
        // for address, route and link messages alike.
        d.Message(header, 0, uint32_t{0}, 0); // shorter than any family header
        cases.push_back({"message shorter than its family header", d.bytes()});
    }
    {
        Datagram d;
        d.Message(RTM_NEWADDR, 0, AddrHeader(2, AF_INET, 24), 0);
        d.Attr(IFA_LOCAL, Ipv4(10, 0, 0, 1).data(), 4);
        // Two bytes cut from the end leave the declared length past the datagram.
        cases.push_back({"truncated datagram", std::vector<uint8_t>(d.bytes().begin(), d.bytes().end() - 2)});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RouteTableMessages out;
        std::string problem;
        EXPECT_FALSE(ParseNotificationDatagram(c.bytes.data(), c.bytes.size(), out, problem));
        EXPECT_FALSE(problem.empty());
        EXPECT_TRUE(out.Empty()) << "nothing of a malformed message is kept";
    }
}

// The interface types and the descriptions the VPN test reads: VPN links must name one of its
// exact words ("VPN", "TAP"), other links none of its names in any letter case.
TEST(LinkMessagesTest, TypesAndDescriptionsOfLinkKinds)
{
    // Written in upper case; descriptions of non-VPN links are upper-cased before the search, so
    // no letter case slips through.
    const char* const vpnNames[] = {"VPN", "TAP", "CISCO ANYCONNECT", "CITRIX VIRTUAL ADAPTER", "JUNIPER",
                                    "SONICWALL VIRTUAL NIC", "PANGP", "FORTINET", "ANYWHERE ACCESS"};
    struct Case {
        const char* what;
        unsigned arphrd;
        unsigned flags;
        const char* kind;
        const char* driver;
        bool wireless;
        unsigned type;
        const char* vpnWord; // null: no VPN name at all
    };
    // Wired and wireless NICs differ only in the wireless argument. TUN and TAP both give TAP.
    // Ipip, gre and sit share the type number of xfrm and vti, yet must name no VPN word.
    const Case cases[] = {
        {"loopback", ARPHRD_LOOPBACK, kLinkLoopback, "", "", false, 24, nullptr},
        {"wired NIC", ARPHRD_ETHER, 0, "", "e1000e", false, 6, nullptr},
        {"wireless NIC", ARPHRD_ETHER, 0, "", "iwlwifi", true, 71, nullptr},
        {"veth", ARPHRD_ETHER, 0, "veth", "", false, 6, nullptr},
        {"bridge", ARPHRD_ETHER, 0, "bridge", "", false, 6, nullptr},
        {"TAP", ARPHRD_ETHER, 0, "tun", "", false, 53, "TAP"},
        {"TUN", ARPHRD_NONE, 0, "tun", "", false, 53, "TAP"},
        {"wireguard", ARPHRD_NONE, 0, "wireguard", "", false, 53, "VPN"},
        {"ppp", ARPHRD_PPP, 0, "ppp", "", false, 23, "VPN"},
        {"ppp without a kind", ARPHRD_PPP, 0, "", "", false, 23, "VPN"},
        {"xfrm", ARPHRD_NONE, 0, "xfrm", "", false, 131, "VPN"},
        {"vti", ARPHRD_TUNNEL, 0, "vti", "", false, 131, "VPN"},
        {"ipip", ARPHRD_TUNNEL, 0, "ipip", "", false, 131, nullptr},
        {"gre", ARPHRD_IPGRE, 0, "gre", "", false, 131, nullptr},
        {"sit", ARPHRD_SIT, 0, "sit", "", false, 131, nullptr},
        {"infiniband", ARPHRD_INFINIBAND, 0, "", "mlx4", false, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkRecord link;
        link.type = c.arphrd;
        link.flags = c.flags;
        link.kind = c.kind;
        EXPECT_EQ(InterfaceType(link, c.wireless), c.type);
        // The driver feeds only the description; the type comes from the ARPHRD type, flags, kind
        // and wireless argument.
        const std::wstring description = AdapterDescription(link, c.driver);
        const std::string narrow(description.begin(), description.end());
        if (c.vpnWord) {
            // VPN links are searched case-sensitively for their exact word.
            EXPECT_NE(narrow.find(c.vpnWord), std::string::npos) << narrow;
        } else {
            std::string upper = narrow;
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            for (const char* name : vpnNames)
                EXPECT_EQ(upper.find(name), std::string::npos) << narrow << " contains " << name;
        }
    }
}

// Datagrams a real kernel sent (dumps and notifications captured in a namespace, the fuzz seeds)
// all parse, and each says something.
TEST(LinkMessagesTest, CapturedKernelDatagramsParse)
{
    size_t files = 0;
    bool peerSeen = false, multipathSeen = false;
    for (const char* folder : {"link_dump", "addr_messages", "route_messages"}) {
        // Each of the three corpus folders under the source tree is read.
        const std::filesystem::path dir = std::filesystem::path(ZARV_SOURCE_DIR) / "fuzz" / "corpus" / folder;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            // rfind from position 0 matches only names that start with captured_, so other corpus
            // files are skipped.
            if (entry.path().filename().string().rfind("captured_", 0) != 0)
                continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            RouteTableMessages out;
            std::string problem;
            // The notification parser takes every capture, link dumps included, since it filters
            // on no sequence number.
            EXPECT_TRUE(ParseNotificationDatagram(bytes.data(), bytes.size(), out, problem)) << problem;
            // Each capture must yield a record or be the end of a dump.
            EXPECT_TRUE(!out.Empty() || out.done);
            // Every message type the kernel sent must be one the parsers know.
            EXPECT_EQ(out.unknown, 0u);
            for (const AddressMessage& m : out.addresses)
                if (AddressText(m.address.peer) == "10.99.0.2")
                    peerSeen = AddressText(m.address.address) == "10.99.0.1";
            for (const RouteMessage& m : out.routes)
                if (AddressText(m.route.destination) == "10.50.0.0" && m.route.nextHops.size() == 2)
                    multipathSeen = AddressText(m.route.nextHops[0].gateway) == "10.77.0.1";
            ++files;
        }
    }
    // More than 30 captured files must have been read, so an emptied corpus fails.
    EXPECT_GT(files, 30u);
    // The captures hold a point-to-point address and a route over two next hops.
    EXPECT_TRUE(peerSeen);
    EXPECT_TRUE(multipathSeen);
}

TEST(LinkMessagesTest, AddressTextOnlyForAddressLengths)
{
    EXPECT_EQ(AddressText(Ipv4(127, 0, 0, 3)), "127.0.0.3");
    EXPECT_EQ(AddressText(zarv::test::LinkLocal6(1)), "fe80::1");
    // Only 4- and 16-byte inputs are formatted; an empty input or any other length gives an empty
    // string.
    EXPECT_EQ(AddressText({}), "");
    EXPECT_EQ(AddressText({1, 2, 3}), "");
}

TEST(LinkMessagesTest, DescriptionFromDriverOrKindWithTapForTunDevices)
{
    LinkRecord link;
    // With no kind, a given driver name becomes the description as is.
    EXPECT_EQ(AdapterDescription(link, "virtio_net"), L"virtio_net");
    link.kind = "veth";
    // With no driver, the kind is used.
    EXPECT_EQ(AdapterDescription(link, ""), L"veth");
    link.kind = "tun";
    // A tun kind names TAP in its description.
    EXPECT_NE(AdapterDescription(link, "").find(L"TAP"), std::wstring::npos);
    link.kind.clear();
    // With neither driver nor kind, a description is still produced.
    EXPECT_FALSE(AdapterDescription(link, "").empty());
}

} // namespace
