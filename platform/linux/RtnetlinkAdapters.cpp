#include "platform/linux/RtnetlinkAdapters.h"

#include "platform/Registry.h"
#include "platform/TcpipStack.h"
#include "platform/TextConv.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zarv::platform {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(const char* what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

int ReadAssignType(const fs::path& dir)
{
    std::ifstream in(dir / "addr_assign_type");
    int v = -1;
    if (!(in >> v))
        return -1;
    return v;
}

} // namespace

CRtnetlinkAdapters::CRtnetlinkAdapters(std::shared_ptr<IRegistry> registry, fs::path sysClassNet)
    : registry_(std::move(registry)), sysClassNet_(std::move(sysClassNet))
{
}

bool CRtnetlinkAdapters::DumpLinks(std::vector<LinkRecord>& links, std::string& error)
{
    linuxos::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.Get() < 0) {
        error = ErrnoText("netlink socket", errno);
        return false;
    }
    // The kernel answers a dump at once; the limit only guards against a wedged socket.
    timeval tv{5, 0};
    ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    static thread_local uint32_t seqCounter = 0;
    const uint32_t seq = ++seqCounter + static_cast<uint32_t>(::getpid()) * 1000u;
    struct {
        nlmsghdr hdr;
        ifinfomsg info;
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_GETLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = seq;
    req.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.Get(), &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = ErrnoText("netlink send", errno);
        return false;
    }

    std::vector<uint8_t> buf(64 * 1024);
    LinkDumpChunk chunk;
    while (!chunk.done) {
        ssize_t n = ::recv(sock.Get(), buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = ErrnoText("netlink receive", errno);
            return false;
        }
        if (static_cast<size_t>(n) > buf.size()) {
            error = "netlink reply larger than the receive buffer";
            return false;
        }
        if (!ParseLinkDump(buf.data(), static_cast<size_t>(n), seq, chunk, error))
            return false;
    }
    if (chunk.error != 0) {
        error = ErrnoText("netlink link dump", chunk.error);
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

std::shared_ptr<IAdapters> CreateSystemAdapters(std::shared_ptr<IRegistry> registry)
{
    return std::make_shared<CRtnetlinkAdapters>(std::move(registry), "/sys/class/net");
}

} // namespace zarv::platform
