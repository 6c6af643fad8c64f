#include "platform/linux/RtnetlinkAdapters.h"

#include "platform/Registry.h"
#include "platform/TcpipStack.h"
#include "platform/TextConv.h"
#include "platform/linux/SmallFile.h"

#include <sstream>
#include <linux/rtnetlink.h>

namespace zarv::platform {

namespace fs = std::filesystem;

namespace {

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

bool CRtnetlinkAdapters::DumpLinks(std::vector<LinkRecord>& links, std::string& error)
{
    const auto socket = openSocket_(error);
    if (!socket)
        return false;
    linuxos::NetlinkDump dump;
    if (!socket->Dump(RTM_GETLINK, dump, error))
        return false;
    LinkDumpChunk chunk;
    for (const auto& datagram : dump.datagrams) {
        if (!ParseLinkDump(datagram.data(), datagram.size(), dump.seq, chunk, error))
            return false;
    }
    links = std::move(chunk.links);
    return true;
}

bool CRtnetlinkAdapters::ListAdapters(std::vector<NetAdapter>& out, std::string& error)
{
    std::vector<LinkRecord> links;
    if (!DumpLinks(links, error))
        return false;
    out.clear();
    for (const auto& link : links) {
        if (IsLoopback(link) || link.name.empty())
            continue;
        const fs::path dir = sysClassNet_ / link.name;
        std::error_code ec;
        const fs::path driverLink = fs::read_symlink(dir / "device" / "driver", ec);
        const std::string driver = ec ? std::string() : driverLink.filename().string();

        NetAdapter a;
        a.guid = AdapterGuid(link, ReadAssignType(dir));
        a.name = text::Utf8ToWide(link.name);
        a.description = AdapterDescription(link, driver);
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
    if (!ListAdapters(list, error))
        return {};
    for (const auto& a : list)
        if (a.guid == guid)
            return a.name;
    return {};
}

} // namespace zarv::platform
