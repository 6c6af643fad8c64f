#pragma once
// The kernel's routing tables as records: links, addresses and routes, from a dump or from a
// change notification. Plain copyable records; the flag and type values are the kernel's
// (they are part of its stable interface, so they are spelled out here without its headers).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarv::platform {

// Link flags (IFF_*) the records are tested for.
inline constexpr unsigned kLinkUp = 0x1;        // administratively up
inline constexpr unsigned kLinkLoopback = 0x8;
inline constexpr unsigned kLinkRunning = 0x40;  // carrier and not dormant

struct LinkRecord {
    int index = 0;
    unsigned family = 0;   // AF_UNSPEC for a link; AF_BRIDGE for a bridge port's own messages
    unsigned type = 0;     // ARPHRD_*
    unsigned flags = 0;    // IFF_*
    unsigned operState = 0; // IF_OPER_* (0 unknown, 2 down, 5 dormant, 6 up)
    std::string name;
    std::string kind;                 // IFLA_INFO_KIND ("veth", "tun", ...); empty for hardware
    std::vector<uint8_t> address;     // current hardware address
    std::vector<uint8_t> permAddress; // permanent hardware address when the driver reports one
};

// Connected: up, with carrier and not dormant (a wireless link still authenticating is not).
inline bool IsConnected(const LinkRecord& link)
{
    return (link.flags & (kLinkUp | kLinkRunning)) == (kLinkUp | kLinkRunning);
}

struct AddressRecord {
    int index = 0;            // the link the address is on
    unsigned family = 0;      // AF_INET (2) or AF_INET6 (10)
    unsigned prefixLength = 0;
    unsigned scope = 0;       // RT_SCOPE_*
    uint32_t flags = 0;       // IFA_F_* (IFA_FLAGS when present)
    std::vector<uint8_t> address; // the link's own address: IFA_LOCAL, else IFA_ADDRESS
    std::vector<uint8_t> peer;    // the far end of a point-to-point link; empty otherwise
    std::string label;
};

struct NextHop {
    int index = 0;                // output link; 0 when not given
    std::vector<uint8_t> gateway; // 4 or 16 bytes (an IPv6 gateway may serve an IPv4 route); empty when none
};

struct RouteRecord {
    unsigned family = 0;
    unsigned destinationLength = 0; // 0 for a default route
    uint32_t table = 0;             // RTA_TABLE, else the header's table (254 main)
    unsigned protocol = 0;
    unsigned scope = 0;
    unsigned type = 0;              // RTN_* (1 unicast)
    uint32_t priority = 0;
    std::vector<uint8_t> destination;
    // The route's next hops: the single gateway and output link, or each RTA_MULTIPATH hop.
    std::vector<NextHop> nextHops;
};

inline constexpr uint32_t kMainRouteTable = 254;
inline constexpr unsigned kRouteUnicast = 1;

// One message of a dump or a notification; `removed` for the RTM_DEL* messages.
struct LinkMessage {
    bool removed = false;
    LinkRecord link;
};
struct AddressMessage {
    bool removed = false;
    AddressRecord address;
};
struct RouteMessage {
    bool removed = false;
    RouteRecord route;
};

// What a run of datagrams said, each kind in the order received.
struct RouteTableMessages {
    std::vector<LinkMessage> links;
    std::vector<AddressMessage> addresses;
    std::vector<RouteMessage> routes;
    std::size_t unknown = 0;  // messages of types no parser knows, skipped
    bool done = false;        // a dump's end (NLMSG_DONE or an NLMSG_ERROR) was seen
    int error = 0;            // errno from an NLMSG_ERROR reply
    bool interrupted = false; // a message was marked NLM_F_DUMP_INTR: the table changed meanwhile

    bool Empty() const { return links.empty() && addresses.empty() && routes.empty(); }
};

} // namespace zarv::platform
