#pragma once
// The adapters with their addresses and gateways, and the connections that are connected: what
// internal address discovery asks of the system. Implementations are safe from any thread.
#include "platform/NetworkRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::platform {

struct AdapterAddressInfo {
    int index = 0;             // the system's interface index
    std::string adapterName;   // the adapter's GUID string, as the adapter list has it
    std::wstring friendlyName; // the connection name (the interface name)
    std::wstring description;
    unsigned type = 0;         // interface type (6 Ethernet, 24 loopback, 53 virtual, 71 wireless, ...)
    bool connected = false;    // up, with carrier and not dormant
    std::vector<std::string> ipv4;     // IPv4 unicast addresses, dotted, in the system's order
    std::vector<std::string> gateways; // gateways (IPv4 and IPv6 text) of main-table default routes via this link
};

class IAdapterAddresses {
public:
    virtual ~IAdapterAddresses() = default;

    // Every link, loopback included, in interface index order. 0, or a Windows code and a
    // reason when the system cannot be asked; nothing partial then.
    virtual uint32_t GetAdapterAddresses(std::vector<AdapterAddressInfo>& out, std::string& error) = 0;

    // The connection names of the connected links (loopback left out), in index order.
    virtual uint32_t GetConnectedConnections(std::vector<std::wstring>& names, std::string& error) = 0;

    // The link table as the kernel has it now (all links, with flags): the starting point for a
    // CLinkTracker and its recheck after lost notifications.
    virtual uint32_t ListLinks(std::vector<LinkRecord>& out, std::string& error) = 0;
};

} // namespace zarv::platform
