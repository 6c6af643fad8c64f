#pragma once
// Turning rtnetlink link-dump replies into link records, and deriving an adapter's identity
// (GUID string, description) from them. Pure functions; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarv::platform {

struct LinkRecord {
    int index = 0;
    unsigned type = 0;  // ARPHRD_*
    unsigned flags = 0; // IFF_*
    std::string name;
    std::string kind;                  // IFLA_INFO_KIND ("veth", "tun", ...); empty for hardware
    std::vector<uint8_t> address;      // current hardware address
    std::vector<uint8_t> permAddress;  // permanent hardware address when the driver reports one
};

struct LinkDumpChunk {
    std::vector<LinkRecord> links;
    bool done = false;  // NLMSG_DONE seen: the dump is complete
    int error = 0;      // errno from an NLMSG_ERROR reply
};

// Parses one received datagram of an RTM_GETLINK dump with sequence number `seq`. Messages of
// other sequence numbers are skipped. False (and `problem`) for a malformed datagram: a length
// that overruns the buffer or an attribute that does not fit its message.
bool ParseLinkDump(const uint8_t* data, size_t size, uint32_t seq, LinkDumpChunk& out, std::string& problem);

// Whether the link is the loopback interface.
bool IsLoopback(const LinkRecord& link);

// sysfs addr_assign_type values; -1 when unknown.
constexpr int kAddrAssignPermanent = 0;

// The adapter's GUID string "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case): a name-based
// UUID of its permanent hardware address; of its current address when that is the permanent one
// (or the kind of address is unknown); otherwise (a random or assigned address, which changes
// each time the link is created) of its name.
std::wstring AdapterGuid(const LinkRecord& link, int addrAssignType);

// The adapter's description: its driver, else its link kind; TUN/TAP devices say "TAP".
std::wstring AdapterDescription(const LinkRecord& link, const std::string& driver);

} // namespace zarv::platform
