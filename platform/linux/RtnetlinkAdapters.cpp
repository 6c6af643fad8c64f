/*
 * Builds the adapter lists from rtnetlink dumps. Each public call opens a fresh socket through the
 * injected source and dumps the link table on it; the address call also dumps the address and
 * route tables. The records are joined by interface index. sysfs under sysClassNet_ supplies the
 * driver name for descriptions, the address-assignment kind for the GUID, and the wireless marks.
 * FriendlyName maps a GUID back to an interface name by listing every adapter again, so each call
 * costs a full link dump.
 */
#include "platform/linux/RtnetlinkAdapters.h"

#include "platform/Registry.h"
#include "platform/TcpipStack.h"
#include "platform/TextConv.h"
#include "platform/Log.h"
#include "platform/WinError.h"
#include "platform/linux/SmallFile.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <linux/rtnetlink.h>

namespace zarv::platform {

namespace fs = std::filesystem;

namespace {

// Reads sysfs addr_assign_type, at most 64 bytes, as an integer. An unreadable file or non-numeric
// text gives -1, which is passed on to AdapterGuid as it is.
int ReadAssignType(const fs::path& dir)
{
    std::string text;
    if (!linuxos::ReadSmallFile(dir / "addr_assign_type", text, 64))
        return -1;
    std::istringstream in(text);
    int v = -1;
    if (!(in >> v))
        return -1;
    return v;
}

} // namespace

CRtnetlinkAdapters::CRtnetlinkAdapters(std::shared_ptr<IRegistry> registry, fs::path sysClassNet,
                                       SocketSource openSocket)
    : registry_(std::move(registry)), sysClassNet_(std::move(sysClassNet)), openSocket_(std::move(openSocket))
{
}

uint32_t CRtnetlinkAdapters::OpenSocket(std::unique_ptr<linuxos::CNetlinkSocket>& socket, std::string& error)
{
    // errno is cleared first so that a source failing without setting errno can be told apart.
    // That case becomes kErrorGenFailure; otherwise errno is mapped to its Windows code.
    errno = 0;
    socket = openSocket_(error);
    if (socket)
        return kErrorSuccess;
    const int err = errno;
    return err != 0 ? WinErrorFromErrno(err) : kErrorGenFailure;
}

uint32_t CRtnetlinkAdapters::DumpTable(linuxos::CNetlinkSocket& socket, uint16_t type, RouteTableMessages& out,
                                       std::string& error)
{
    linuxos::NetlinkDump dump;
    if (!socket.Dump(type, dump, error))
        return kErrorGenFailure;
    // Parsing into a local and moving it at the end leaves out untouched when any datagram is
    // malformed.
    RouteTableMessages messages;
    for (const auto& datagram : dump.datagrams) {
        if (!ParseDumpDatagram(datagram.data(), datagram.size(), dump.seq, messages, error)) {
            ZLOG(warning) << "Malformed netlink dump: " << error;
            // A malformed datagram fails the whole table as kErrorInvalidParameter, while a failed
            // Dump itself gives kErrorGenFailure.
            return kErrorInvalidParameter;
        }
    }
    out = std::move(messages);
    return kErrorSuccess;
}

uint32_t CRtnetlinkAdapters::DumpLinks(linuxos::CNetlinkSocket& socket, std::vector<LinkRecord>& links, std::string& error)
{
    RouteTableMessages messages;
    if (uint32_t rc = DumpTable(socket, RTM_GETLINK, messages, error); rc != kErrorSuccess)
        return rc;
    // The map keeps the last message for each index, so a link repeated in the dump appears once,
    // and the links come out sorted by index. Removal messages and AF_BRIDGE entries are skipped.
    std::map<int, LinkRecord> byIndex;
    for (LinkMessage& m : messages.links)
        if (!m.removed && m.link.family != AF_BRIDGE)
            byIndex[m.link.index] = std::move(m.link);
    links.clear();
    for (auto& [index, link] : byIndex)
        links.push_back(std::move(link));
    return kErrorSuccess;
}

std::wstring CRtnetlinkAdapters::Describe(const LinkRecord& link) const
{
    std::error_code ec;
    // The driver name is the last component of the device/driver symlink target. When the link
    // cannot be read, an empty driver name is passed.
    const fs::path driverLink = fs::read_symlink(sysClassNet_ / link.name / "device" / "driver", ec);
    return AdapterDescription(link, ec ? std::string() : driverLink.filename().string());
}

bool CRtnetlinkAdapters::ListAdapters(std::vector<NetAdapter>& out, std::string& error)
{
    std::unique_ptr<linuxos::CNetlinkSocket> socket;
    std::vector<LinkRecord> links;
    if (OpenSocket(socket, error) != kErrorSuccess || DumpLinks(*socket, links, error) != kErrorSuccess)
        return false;
    out.clear();
    for (const auto& link : links) {
        // Loopback and nameless links are left out of the adapter list, though GetAdapterAddresses
        // keeps them.
        if (IsLoopback(link) || link.name.empty())
            continue;
        NetAdapter a;
        a.guid = LinkGuid(sysClassNet_, link);
        a.name = text::Utf8ToWide(link.name);
        a.description = Describe(link);
        a.index = link.index;
        if (registry_) {
            std::unique_ptr<IRegistryKey> key;
            registry_->CreateKey(kTcpipInterfacesKey + a.guid, RegAccess::Read, key);
        }
        out.push_back(std::move(a));
    }
    return true;
}

std::wstring CRtnetlinkAdapters::FriendlyName(const std::wstring& guid)
{
    std::vector<NetAdapter> list;
    std::string error;
    // A failed listing and an unknown GUID both give an empty name.
    if (!ListAdapters(list, error))
        return {};
    for (const auto& a : list)
        if (a.guid == guid)
            return a.name;
    return {};
}

uint32_t CRtnetlinkAdapters::GetAdapterAddresses(std::vector<AdapterAddressInfo>& out, std::string& error)
{
    std::unique_ptr<linuxos::CNetlinkSocket> socket;
    std::vector<LinkRecord> links;
    RouteTableMessages addresses, routes;
    // All three tables are dumped on one socket in turn. The first failing step's code is
    // returned, and out is left as it was.
    if (uint32_t rc = OpenSocket(socket, error); rc != kErrorSuccess)
        return rc;
    if (uint32_t rc = DumpLinks(*socket, links, error); rc != kErrorSuccess)
        return rc;
    if (uint32_t rc = DumpTable(*socket, RTM_GETADDR, addresses, error); rc != kErrorSuccess)
        return rc;
    if (uint32_t rc = DumpTable(*socket, RTM_GETROUTE, routes, error); rc != kErrorSuccess)
        return rc;

    std::vector<AdapterAddressInfo> list;
    for (const LinkRecord& link : links) {
        AdapterAddressInfo a;
        a.index = link.index;
        a.adapterName = text::WideToUtf8(LinkGuid(sysClassNet_, link));
        a.friendlyName = text::Utf8ToWide(link.name);
        a.description = Describe(link);
        a.type = InterfaceType(link, IsWirelessLink(sysClassNet_, link.name));
        a.connected = IsConnected(link);
        // Only this link's IPv4 addresses are listed, excluding removal messages and entries
        // without an address.
        for (const AddressMessage& m : addresses.addresses)
            if (!m.removed && m.address.index == link.index && m.address.family == AF_INET && !m.address.address.empty())
                a.ipv4.push_back(AddressText(m.address.address));
        for (const RouteMessage& m : routes.routes) {
            if (m.removed || !IsMainDefaultRoute(m.route))
                continue;
            for (const NextHop& hop : m.route.nextHops) {
                if (hop.index != link.index || hop.gateway.empty())
                    continue;
                const std::string gateway = AddressText(hop.gateway);
                if (std::find(a.gateways.begin(), a.gateways.end(), gateway) == a.gateways.end())
                    a.gateways.push_back(gateway);
            }
        }
        list.push_back(std::move(a));
    }
    out = std::move(list);
    return kErrorSuccess;
}

uint32_t CRtnetlinkAdapters::GetConnectedConnections(std::vector<std::wstring>& names, std::string& error)
{
    std::vector<LinkRecord> links;
    // Unlike ListAdapters, nameless links are kept here; only loopback and unconnected links are
    // dropped.
    if (uint32_t rc = ListLinks(links, error); rc != kErrorSuccess)
        return rc;
    std::vector<std::wstring> connected;
    for (const LinkRecord& link : links)
        if (IsConnected(link) && !IsLoopback(link))
            connected.push_back(text::Utf8ToWide(link.name));
    names = std::move(connected);
    return kErrorSuccess;
}

uint32_t CRtnetlinkAdapters::ListLinks(std::vector<LinkRecord>& out, std::string& error)
{
    std::unique_ptr<linuxos::CNetlinkSocket> socket;
    if (uint32_t rc = OpenSocket(socket, error); rc != kErrorSuccess)
        return rc;
    // The socket lives only for this one dump and is closed when the call returns.
    return DumpLinks(*socket, out, error);
}

bool IsWirelessLink(const fs::path& sysClassNet, const std::string& name)
{
    std::error_code ec;
    // Either marker folder counts. An error while checking is treated as absent.
    return fs::exists(sysClassNet / name / "wireless", ec) || fs::exists(sysClassNet / name / "phy80211", ec);
}

std::wstring LinkGuid(const fs::path& sysClassNet, const LinkRecord& link)
{
    return AdapterGuid(link, ReadAssignType(sysClassNet / link.name));
}

} // namespace zarv::platform
