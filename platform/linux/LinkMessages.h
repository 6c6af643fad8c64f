#pragma once
// Turning rtnetlink datagrams (dump replies and change notifications alike) into link, address
// and route records, and deriving an adapter's identity (GUID string, description, interface
// type) from them. Pure functions; safe from any thread. Every byte is the kernel's word only
// after it has been checked: a malformed datagram is reported, never half-read.
#include "platform/NetworkRecords.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarv::platform {

struct LinkDumpChunk {
    std::vector<LinkRecord> links;
    bool done = false;  // NLMSG_DONE seen: the dump is complete
    int error = 0;      // errno from an NLMSG_ERROR reply
};

// Parses one received datagram of an RTM_GETLINK dump with sequence number `seq`. Messages of
// other sequence numbers are skipped. False (and `problem`) for a malformed datagram: a length
// that overruns the buffer or an attribute that does not fit its message.
bool ParseLinkDump(const uint8_t* data, size_t size, uint32_t seq, LinkDumpChunk& out, std::string& problem);

// Parses one datagram of a dump reply (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE) with sequence
// number `seq`, appending to `out`; messages of other sequence numbers are skipped. False (and
// `problem`) for a malformed datagram: a length that overruns the buffer, a header or attribute
// that does not fit its message, an address of the wrong size. `out` then holds what came before.
bool ParseDumpDatagram(const uint8_t* data, size_t size, uint32_t seq, RouteTableMessages& out, std::string& problem);

// Parses one datagram the kernel sent on its own (a multicast change notification): every
// message counts, whatever its sequence number. Same rules as a dump otherwise.
bool ParseNotificationDatagram(const uint8_t* data, size_t size, RouteTableMessages& out, std::string& problem);

// One message's payload (after the netlink header) of the given kind. False and `problem` when
// it is malformed.
bool ParseLinkMessage(const uint8_t* payload, size_t length, LinkRecord& link, std::string& problem);
bool ParseAddressMessage(const uint8_t* payload, size_t length, AddressRecord& address, std::string& problem);
bool ParseRouteMessage(const uint8_t* payload, size_t length, RouteRecord& route, std::string& problem);

// Dotted IPv4 or IPv6 text of 4 or 16 address bytes; empty for any other length.
std::string AddressText(const std::vector<uint8_t>& bytes);

// Whether the route is a default route of the main table (unicast, no destination prefix).
bool IsMainDefaultRoute(const RouteRecord& route);

// Interface types, as the adapter address lists number them.
inline constexpr unsigned kIfTypeOther = 1;
inline constexpr unsigned kIfTypeEthernet = 6;
inline constexpr unsigned kIfTypePpp = 23;
inline constexpr unsigned kIfTypeLoopback = 24;
inline constexpr unsigned kIfTypeVirtual = 53;
inline constexpr unsigned kIfTypeWireless = 71;
inline constexpr unsigned kIfTypeTunnel = 131;

// The link's interface type: loopback 24; `wireless` (sysfs says so) 71; ppp 23; TUN/TAP and
// WireGuard 53 (software links with no LAN behind them); other tunnels 131; other Ethernet
// (NICs, veth, bridges) 6; anything else 1.
unsigned InterfaceType(const LinkRecord& link, bool wireless);

// Whether the link is the loopback interface.
bool IsLoopback(const LinkRecord& link);

// sysfs addr_assign_type values; -1 when unknown.
constexpr int kAddrAssignPermanent = 0;

// The adapter's GUID string "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case): a name-based
// UUID of its permanent hardware address; of its current address when that is the permanent one
// (or the kind of address is unknown); otherwise (a random or assigned address, which changes
// each time the link is created) of its name.
std::wstring AdapterGuid(const LinkRecord& link, int addrAssignType);

// The adapter's description: its driver, else its link kind. VPN links say so in the words the
// VPN test looks for: TUN/TAP devices "TAP"; WireGuard, ppp, xfrm and vti links "VPN".
std::wstring AdapterDescription(const LinkRecord& link, const std::string& driver);

} // namespace zarv::platform
