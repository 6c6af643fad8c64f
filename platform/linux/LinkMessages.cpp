/*
 * Turns rtnetlink datagrams into link, address and route records, and derives an adapter's type,
 * GUID and description from a link record. Datagrams enter through ParseDumpDatagram or
 * ParseNotificationDatagram, which share ParseDatagram; that walks the netlink messages,
 * dispatches each known type to its parser, and each parser walks its attributes with
 * WalkAttributes. Lengths are checked against the buffer before each copy, and fixed-size values
 * are read with memcpy so that unaligned payloads are never dereferenced. A malformed message
 * fails the whole datagram with a text in `problem`, while records parsed before it stay in the
 * output.
 */
#include "platform/linux/LinkMessages.h"

#include "platform/TextConv.h"
#include "platform/linux/NetlinkFraming.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace zarv::platform {

namespace {

// Attribute walk over [data, data+size): calls f(type, payload, length); false when malformed.
template <typename F>
bool WalkAttributes(const uint8_t* data, size_t size, F&& f)
{
    size_t pos = 0;
    // Trailing bytes too short for an attribute header end the walk without failing it.
    while (pos + sizeof(rtattr) <= size) {
        rtattr attr;
        std::memcpy(&attr, data + pos, sizeof attr);
        // rta_len counts its own header, so a value below the header size is malformed; a zero
        // length would also never advance `pos`.
        if (attr.rta_len < sizeof(rtattr) || pos + attr.rta_len > size)
            return false;
        // Masking drops the nested and byte-order flag bits so nested attributes match their plain
        // type constants; the payload starts after the aligned header.
        f(static_cast<unsigned>(attr.rta_type & NLA_TYPE_MASK), data + pos + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
        // Attributes are padded to 4 bytes: an rta_len of 5 puts the next one 8 bytes on, and
        // padding past the end simply ends the loop.
        pos += RTA_ALIGN(attr.rta_len);
    }
    return true;
}

std::string AttrString(const uint8_t* p, size_t len)
{
    const void* zero = std::memchr(p, 0, len);
    // The text stops at the first NUL, or takes the whole payload when there is none.
    return std::string(reinterpret_cast<const char*>(p), zero ? static_cast<const uint8_t*>(zero) - p : len);
}

// Copies a fixed-size value out of an attribute; false when the attribute is too short.
template <typename T>
bool AttrValue(const uint8_t* p, size_t len, T& value)
{
    // A longer attribute is accepted and only its first sizeof(T) bytes are read.
    if (len < sizeof(T))
        return false;
    std::memcpy(&value, p, sizeof(T));
    return true;
}

size_t FamilyAddressLength(unsigned family)
{
    switch (family) {
    case AF_INET: return 4;
    case AF_INET6: return 16;
    default: return 0;
    }
}

// An address attribute of the message's family: exactly the family's length. Addresses of
// other families (MPLS, MCTP, ...) are nothing the records hold, so they are passed over.
bool TakeAddress(unsigned family, const uint8_t* p, size_t len, std::vector<uint8_t>& out)
{
    const size_t want = FamilyAddressLength(family);
    // Returning true leaves `out` untouched, so an address of an unhandled family neither fails
    // the message nor sets a value.
    if (want == 0)
        return true;
    // The length must match exactly: 4 bytes for IPv4, 16 for IPv6.
    if (len != want)
        return false;
    out.assign(p, p + len);
    return true;
}

// An RTA_VIA value: a family (two bytes) and an address of that family.
bool TakeVia(const uint8_t* p, size_t len, std::vector<uint8_t>& out)
{
    uint16_t family = 0;
    if (!AttrValue(p, len, family))
        return false;
    // AttrValue has checked that at least two bytes are present, so the subtraction cannot wrap.
    return TakeAddress(family, p + sizeof family, len - sizeof family, out);
}

// The next hops of RTA_MULTIPATH: a run of rtnexthop headers, each followed by its attributes.
bool ParseMultipath(const uint8_t* p, size_t len, std::vector<NextHop>& hops, unsigned family)
{
    size_t pos = 0;
    while (pos + sizeof(rtnexthop) <= len) {
        rtnexthop nh;
        std::memcpy(&nh, p + pos, sizeof nh);
        // rtnh_len includes its own header, so as with attributes a shorter value is malformed.
        if (nh.rtnh_len < sizeof(rtnexthop) || pos + nh.rtnh_len > len)
            return false;
        NextHop hop;
        hop.index = nh.rtnh_ifindex;
        const size_t attrs = RTNH_ALIGN(sizeof(rtnexthop));
        if (nh.rtnh_len > attrs) {
            bool valid = true;
            // RTA_GATEWAY or RTA_VIA fill the hop's gateway, whichever comes later winning; other
            // nested attributes are ignored.
            const bool walked = WalkAttributes(p + pos + attrs, nh.rtnh_len - attrs, [&](unsigned t, const uint8_t* q, size_t m) {
                if (t == RTA_GATEWAY)
                    valid = valid && TakeAddress(family, q, m, hop.gateway);
                else if (t == RTA_VIA)
                    valid = valid && TakeVia(q, m, hop.gateway);
            });
            if (!walked || !valid)
                return false;
        }
        hops.push_back(std::move(hop));
        pos += RTNH_ALIGN(nh.rtnh_len);
    }
    // Leftover bytes too short for another header make the list malformed: with len 10 and one
    // 8-byte hop, pos stops at 8 and the result is false.
    return pos >= len;
}

// Parses one message of a known type into `out`; false and `problem` when it is malformed.
bool ParseMessage(const nlmsghdr& hdr, const uint8_t* payload, size_t len, RouteTableMessages& out, std::string& problem)
{
    switch (hdr.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        LinkMessage m;
        m.removed = hdr.nlmsg_type == RTM_DELLINK;
        if (!ParseLinkMessage(payload, len, m.link, problem))
            return false;
        out.links.push_back(std::move(m));
        return true;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        AddressMessage m;
        m.removed = hdr.nlmsg_type == RTM_DELADDR;
        if (!ParseAddressMessage(payload, len, m.address, problem))
            return false;
        out.addresses.push_back(std::move(m));
        return true;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        RouteMessage m;
        m.removed = hdr.nlmsg_type == RTM_DELROUTE;
        if (!ParseRouteMessage(payload, len, m.route, problem))
            return false;
        out.routes.push_back(std::move(m));
        return true;
    }
    // Other message types are counted rather than treated as errors.
    default: ++out.unknown; return true;
    }
}

// The walk shared by dumps (`seq` set: only that reply's messages, up to its end) and
// notifications (every message).
bool ParseDatagram(const uint8_t* data, size_t size, const uint32_t* seq, RouteTableMessages& out, std::string& problem)
{
    bool messagesOk = true;
    const bool walked = linuxos::WalkNetlinkMessages(
        data, size, problem, [&](const nlmsghdr& hdr, const uint8_t* payload, size_t payloadLen) {
            // In dump mode, messages with another sequence number belong to some other request and
            // are skipped without error.
            if (seq && hdr.nlmsg_seq != *seq)
                return true;
            // The kernel sets this flag when the dump changed while it ran; parsing goes on and
            // the caller decides what to do.
            if ((hdr.nlmsg_flags & NLM_F_DUMP_INTR) != 0)
                out.interrupted = true;
            // Returning false for a dump stops the walk at its end, so nothing after it in the
            // datagram is parsed; a notification walk continues.
            if (linuxos::EndsDump(hdr, payload, payloadLen, out.error)) {
                out.done = true;
                // A notification socket may still see an acknowledgement; nothing ends there.
                return seq == nullptr;
            }
            // The parser has filled `problem`; stopping here keeps the first fault's text.
            if (!ParseMessage(hdr, payload, payloadLen, out, problem)) {
                messagesOk = false;
                return false;
            }
            return true;
        });
    return walked && messagesOk;
}

bool AllZero(const std::vector<uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string HexAddress(const std::vector<uint8_t>& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty())
            out += ':';
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

} // namespace

bool ParseLinkMessage(const uint8_t* payload, size_t len, LinkRecord& link, std::string& problem)
{
    // The header fields are needed; attributes are optional.
    if (len < sizeof(ifinfomsg)) {
        problem = "link message shorter than its header";
        return false;
    }
    ifinfomsg info;
    std::memcpy(&info, payload, sizeof info);
    link.index = info.ifi_index;
    link.family = info.ifi_family;
    link.type = info.ifi_type;
    link.flags = info.ifi_flags;
    const size_t attrOffset = NLMSG_ALIGN(sizeof(ifinfomsg));
    // A message holding only the header is complete.
    if (attrOffset >= len)
        return true;
    // The callback cannot stop the walk, so faults inside an attribute are gathered here and
    // checked after it.
    bool nestedOk = true;
    bool ok = WalkAttributes(payload + attrOffset, len - attrOffset, [&](unsigned type, const uint8_t* p, size_t n) {
        switch (type) {
        case IFLA_IFNAME: link.name = AttrString(p, n); break;
        // Hardware addresses are kept as raw bytes of whatever length the kernel sends.
        case IFLA_ADDRESS: link.address.assign(p, p + n); break;
        case IFLA_PERM_ADDRESS: link.permAddress.assign(p, p + n); break;
        case IFLA_OPERSTATE: {
            uint8_t state = 0;
            nestedOk = nestedOk && AttrValue(p, n, state);
            link.operState = state;
            break;
        }
        case IFLA_LINKINFO:
            // Only the kind text is taken from link info, e.g. "wireguard" or "tun", which
            // InterfaceType and AdapterDescription test.
            nestedOk = nestedOk && WalkAttributes(p, n, [&](unsigned t, const uint8_t* q, size_t m) {
                if (t == IFLA_INFO_KIND)
                    link.kind = AttrString(q, m);
            });
            break;
        default: break;
        }
    });
    // Both an overrun and a short or nested fault are reported with the same text.
    if (!ok || !nestedOk) {
        problem = "link attribute overruns its message";
        return false;
    }
    return true;
}

bool ParseAddressMessage(const uint8_t* payload, size_t len, AddressRecord& address, std::string& problem)
{
    if (len < sizeof(ifaddrmsg)) {
        problem = "address message shorter than its header";
        return false;
    }
    ifaddrmsg info;
    std::memcpy(&info, payload, sizeof info);
    address.index = static_cast<int>(info.ifa_index);
    address.family = info.ifa_family;
    address.prefixLength = info.ifa_prefixlen;
    address.scope = info.ifa_scope;
    address.flags = info.ifa_flags;
    std::vector<uint8_t> local, remote;
    bool valid = true;
    const size_t attrOffset = NLMSG_ALIGN(sizeof(ifaddrmsg));
    // The short-circuit makes a message without attributes count as walked.
    const bool walked = attrOffset >= len || WalkAttributes(payload + attrOffset, len - attrOffset, [&](unsigned type, const uint8_t* p, size_t n) {
        switch (type) {
        case IFA_LOCAL: valid = valid && TakeAddress(address.family, p, n, local); break;
        case IFA_ADDRESS: valid = valid && TakeAddress(address.family, p, n, remote); break;
        case IFA_LABEL: address.label = AttrString(p, n); break;
        // IFA_FLAGS, when present, replaces the flags copied from the header.
        case IFA_FLAGS: valid = valid && AttrValue(p, n, address.flags); break;
        default: break;
        }
    });
    if (!walked) {
        problem = "address attribute overruns its message";
        return false;
    }
    if (!valid) {
        problem = "address attribute of the wrong size for its family";
        return false;
    }
    // IFA_LOCAL is the link's own address; IFA_ADDRESS is the same, or on a point-to-point
    // link the far end. IPv6 gives only IFA_ADDRESS unless there is a peer.
    if (!local.empty()) {
        address.address = std::move(local);
        if (!remote.empty() && remote != address.address)
            address.peer = std::move(remote);
    } else {
        address.address = std::move(remote);
    }
    return true;
}

bool ParseRouteMessage(const uint8_t* payload, size_t len, RouteRecord& route, std::string& problem)
{
    if (len < sizeof(rtmsg)) {
        problem = "route message shorter than its header";
        return false;
    }
    rtmsg info;
    std::memcpy(&info, payload, sizeof info);
    route.family = info.rtm_family;
    route.destinationLength = info.rtm_dst_len;
    route.table = info.rtm_table;
    route.protocol = info.rtm_protocol;
    route.scope = info.rtm_scope;
    route.type = info.rtm_type;
    NextHop single;
    std::vector<NextHop> multipath;
    bool hasSingle = false;
    bool valid = true;
    const size_t attrOffset = NLMSG_ALIGN(sizeof(rtmsg));
    const bool walked = attrOffset >= len || WalkAttributes(payload + attrOffset, len - attrOffset, [&](unsigned type, const uint8_t* p, size_t n) {
        switch (type) {
        // The header's table field has only 8 bits, so RTA_TABLE overrides it when present.
        case RTA_TABLE: valid = valid && AttrValue(p, n, route.table); break;
        case RTA_PRIORITY: valid = valid && AttrValue(p, n, route.priority); break;
        case RTA_DST: valid = valid && TakeAddress(route.family, p, n, route.destination); break;
        // RTA_GATEWAY, RTA_VIA and RTA_OIF all describe one hop; any of them makes that hop a
        // record.
        case RTA_GATEWAY:
            valid = valid && TakeAddress(route.family, p, n, single.gateway);
            hasSingle = true;
            break;
        case RTA_VIA:
            valid = valid && TakeVia(p, n, single.gateway);
            hasSingle = true;
            break;
        case RTA_OIF:
            valid = valid && AttrValue(p, n, single.index);
            hasSingle = true;
            break;
        case RTA_MULTIPATH: valid = valid && ParseMultipath(p, n, multipath, route.family); break;
        default: break;
        }
    });
    if (!walked) {
        problem = "route attribute overruns its message";
        return false;
    }
    if (!valid) {
        problem = "route attribute malformed or of the wrong size";
        return false;
    }
    // An IPv4 destination of 4 bytes allows a prefix of at most 32, so 33 is rejected; without
    // RTA_DST there is nothing to check against.
    if (!route.destination.empty() && route.destinationLength > route.destination.size() * 8) {
        problem = "route prefix longer than its destination";
        return false;
    }
    // The single hop, when present, comes ahead of the multipath hops.
    if (hasSingle)
        route.nextHops.push_back(std::move(single));
    for (NextHop& hop : multipath)
        route.nextHops.push_back(std::move(hop));
    return true;
}

bool ParseDumpDatagram(const uint8_t* data, size_t size, uint32_t seq, RouteTableMessages& out, std::string& problem)
{
    return ParseDatagram(data, size, &seq, out, problem);
}

bool ParseNotificationDatagram(const uint8_t* data, size_t size, RouteTableMessages& out, std::string& problem)
{
    return ParseDatagram(data, size, nullptr, out, problem);
}

bool ParseLinkDump(const uint8_t* data, size_t size, uint32_t seq, LinkDumpChunk& out, std::string& problem)
{
    // Only added links are kept; removals, addresses and routes from the same datagram are
    // dropped.
    RouteTableMessages messages;
    const bool ok = ParseDumpDatagram(data, size, seq, messages, problem);
    for (LinkMessage& m : messages.links)
        if (!m.removed)
            out.links.push_back(std::move(m.link));
    // The error code is taken only from the message that ends the dump.
    if (messages.done) {
        out.done = true;
        out.error = messages.error;
    }
    return ok;
}

std::string AddressText(const std::vector<uint8_t>& bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    // The family follows from the byte count alone; any length other than 4 or 16 gives empty
    // text.
    const int family = bytes.size() == 4 ? AF_INET : bytes.size() == 16 ? AF_INET6 : 0;
    if (family == 0 || ::inet_ntop(family, bytes.data(), text, sizeof text) == nullptr)
        return {};
    return text;
}

bool IsMainDefaultRoute(const RouteRecord& route)
{
    // A default route has prefix length 0; only unicast routes of the main table count.
    return route.table == kMainRouteTable && route.type == kRouteUnicast && route.destinationLength == 0;
}

unsigned InterfaceType(const LinkRecord& link, bool wireless)
{
    // The order of the tests decides overlapping cases: loopback before the caller's wireless
    // flag, PPP before the ARP type, and the tun and wireguard kinds before a layer-3 ARP type
    // could call them tunnels.
    if (IsLoopback(link))
        return kIfTypeLoopback;
    if (wireless)
        return kIfTypeWireless;
    if (link.kind == "ppp" || link.type == ARPHRD_PPP)
        return kIfTypePpp;
    if (link.kind == "tun" || link.kind == "wireguard")
        return kIfTypeVirtual;
    switch (link.type) {
    case ARPHRD_ETHER: return kIfTypeEthernet;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE: return kIfTypeTunnel; // layer-3 links: tunnels of some kind (xfrm, vti, ipip, ...)
    default: return kIfTypeOther;
    }
}

bool IsLoopback(const LinkRecord& link)
{
    return (link.flags & IFF_LOOPBACK) != 0 || link.type == ARPHRD_LOOPBACK;
}

std::wstring AdapterGuid(const LinkRecord& link, int addrAssignType)
{
    std::string identity;
    // The identity prefers the permanent hardware address, then the current one only when its
    // assign type is permanent or unknown (negative), and otherwise the name, so a link with a
    // random address keeps a GUID tied to its name.
    if (!link.permAddress.empty() && !AllZero(link.permAddress))
        identity = "mac:" + HexAddress(link.permAddress);
    else if (!link.address.empty() && !AllZero(link.address) && (addrAssignType == kAddrAssignPermanent || addrAssignType < 0))
        identity = "mac:" + HexAddress(link.address);
    else
        identity = "name:" + link.name;

    // A fixed namespace of our own keeps the GUIDs apart from other name-based UUIDs.
    static const boost::uuids::uuid ns = {{0x5a, 0x61, 0x72, 0x76, 0x2d, 0x6e, 0x65, 0x74, 0x2d, 0x61, 0x64,
                                           0x61, 0x70, 0x74, 0x65, 0x72}};
    // A name-based UUID from SHA-1 gives the same GUID for the same identity on every run, e.g.
    // for "mac:00:11:22:33:44:55".
    boost::uuids::name_generator_sha1 gen(ns);
    std::string text = boost::uuids::to_string(gen(identity));
    // The GUID is written upper case inside braces.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text::Utf8ToWide("{" + text + "}");
}

std::wstring AdapterDescription(const LinkRecord& link, const std::string& driver)
{
    // The named VPN and virtual kinds are tested first; then the driver name, then the kind, then
    // a generic text.
    if (link.kind == "tun" || driver == "tun")
        return L"TUN/TAP virtual adapter";
    if (link.kind == "wireguard")
        return L"WireGuard VPN tunnel";
    if (link.kind == "ppp" || link.type == ARPHRD_PPP)
        return L"PPP VPN or dial-up link";
    if (link.kind == "xfrm")
        return L"IPsec xfrm VPN interface";
    if (link.kind == "vti" || link.kind == "vti6")
        return L"IPsec vti VPN tunnel";
    if (!driver.empty())
        return text::Utf8ToWide(driver);
    if (!link.kind.empty())
        return text::Utf8ToWide(link.kind);
    return L"network interface";
}

} // namespace zarv::platform

