#pragma once
// Adapters from rtnetlink dumps of links, addresses and routes, with driver, address kind and
// wireless marks from sysfs. Every call opens its own netlink socket, in the calling thread's
// network namespace, so the object is safe from any thread.
#include "platform/AdapterAddresses.h"
#include "platform/Adapters.h"
#include "platform/linux/LinkMessages.h"
#include "platform/linux/NetlinkSocket.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace zarv::platform {

class CRtnetlinkAdapters : public IAdapters, public IAdapterAddresses {
public:
    // Opens a route netlink socket for one dump; null and a reason when it cannot.
    using SocketSource = std::function<std::unique_ptr<linuxos::CNetlinkSocket>(std::string& error)>;

    // `sysClassNet` is the sysfs folder of network interfaces ("/sys/class/net").
    CRtnetlinkAdapters(std::shared_ptr<IRegistry> registry, std::filesystem::path sysClassNet, SocketSource openSocket);

    bool ListAdapters(std::vector<NetAdapter>& out, std::string& error) override;
    std::wstring FriendlyName(const std::wstring& guid) override;

    uint32_t GetAdapterAddresses(std::vector<AdapterAddressInfo>& out, std::string& error) override;
    uint32_t GetConnectedConnections(std::vector<std::wstring>& names, std::string& error) override;
    uint32_t ListLinks(std::vector<LinkRecord>& out, std::string& error) override;

private:
    // A socket for one call's dumps; 0 or a Windows code and a reason.
    uint32_t OpenSocket(std::unique_ptr<linuxos::CNetlinkSocket>& socket, std::string& error);
    // The one dump routine: a whole table of `type` (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE),
    // asked again when the kernel marks it interrupted (CNetlinkSocket::kDumpAttempts in all).
    // 0 or a Windows code and a reason.
    uint32_t DumpTable(linuxos::CNetlinkSocket& socket, uint16_t type, RouteTableMessages& out, std::string& error);
    // The links of a fresh dump (bridge ports' own entries left out), in index order.
    uint32_t DumpLinks(linuxos::CNetlinkSocket& socket, std::vector<LinkRecord>& links, std::string& error);
    // Driver from sysfs, then the description derived from it.
    std::wstring Describe(const LinkRecord& link) const;

    std::shared_ptr<IRegistry> registry_;
    std::filesystem::path sysClassNet_;
    SocketSource openSocket_;
};

// Whether sysfs marks the link wireless (`<sysClassNet>/<name>/wireless` or `phy80211`).
bool IsWirelessLink(const std::filesystem::path& sysClassNet, const std::string& name);

// The adapter's GUID string as the adapter list gives it, with the address kind from sysfs.
std::wstring LinkGuid(const std::filesystem::path& sysClassNet, const LinkRecord& link);

} // namespace zarv::platform
