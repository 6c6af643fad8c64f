#include "platform/linux/NetlinkSocket.h"

#include "platform/Log.h"
#include "platform/linux/NetlinkFraming.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace zarv::platform::linuxos {

namespace {

// Larger than any datagram the kernel sends for a dump or a notification.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// A batch ends here even while more keeps arriving, so a flood cannot hold the receiver.
constexpr std::size_t kBatchLimit = 256;

std::string ErrnoText(const char* what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

// The family header a dump request of this type carries; all of them start with the family.
std::size_t RequestHeaderSize(uint16_t type)
{
    switch (type) {
    case RTM_GETLINK: return sizeof(ifinfomsg);
    case RTM_GETADDR: return sizeof(ifaddrmsg);
    case RTM_GETROUTE: return sizeof(rtmsg);
    default: return sizeof(rtgenmsg);
    }
}

// "link", "address", "route": for the reasons a failed dump gives.
const char* TableName(uint16_t type)
{
    switch (type) {
    case RTM_GETLINK: return "link";
    case RTM_GETADDR: return "address";
    case RTM_GETROUTE: return "route";
    default: return "table";
    }
}

} // namespace

bool ScanDumpDatagram(const uint8_t* data, std::size_t size, uint32_t seq, DumpProgress& progress,
                      std::string& problem)
{
    return WalkNetlinkMessages(data, size, problem, [&](const nlmsghdr& hdr, const uint8_t* payload, std::size_t len) {
        if (hdr.nlmsg_seq != seq)
            return true;
        if ((hdr.nlmsg_flags & NLM_F_DUMP_INTR) != 0)
            progress.interrupted = true;
        progress.done = EndsDump(hdr, payload, len, progress.error);
        return !progress.done;
    });
}

CNetlinkSocket::CNetlinkSocket(UniqueFd fd) : fd_(std::move(fd)) {}

std::unique_ptr<CNetlinkSocket> CNetlinkSocket::OpenRoute(uint32_t groups, std::string& error)
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) {
        error = ErrnoText("netlink socket", errno);
        return nullptr;
    }
    // The kernel answers a dump at once; the limit only guards against a wedged socket.
    timeval tv{5, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (groups != 0) {
        // Room for a burst of notifications (a link flapping, a table rebuilt): each overrun
        // costs the listeners a full recheck. The system's limit caps it; failing is harmless.
        const int room = 1 << 20;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = groups;
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            error = ErrnoText("netlink bind", errno);
            return nullptr;
        }
    }
    return std::make_unique<CNetlinkSocket>(std::move(fd));
}

CNetlinkSocket::Got CNetlinkSocket::ReceiveOne(int flags, std::vector<uint8_t>& datagram, std::string& error)
{
    datagram.resize(kReceiveBuffer);
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd_.Get(), datagram.data(), datagram.size(), flags | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS)
                return Got::Overrun;
            if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Got::Nothing;
            lastErrno_ = errno;
            error = ErrnoText("netlink receive", errno);
            return Got::Failed;
        }
        // Only the kernel (port 0) speaks for the tables; a process with the right to send to
        // this socket could otherwise forge changes.
        if (fromLen >= sizeof(sockaddr_nl) && from.ss_family == AF_NETLINK) {
            sockaddr_nl nl;
            std::memcpy(&nl, &from, sizeof nl);
            if (nl.nl_pid != 0) {
                ++foreignDropped_;
                ZLOG(warning) << "Dropped a netlink datagram sent by port " << nl.nl_pid << ", not by the kernel";
                continue;
            }
        }
        if (static_cast<std::size_t>(n) > datagram.size()) {
            error = "netlink datagram larger than the receive buffer";
            return Got::Truncated;
        }
        datagram.resize(static_cast<std::size_t>(n));
        return Got::Datagram;
    }
}

bool CNetlinkSocket::Dump(uint16_t type, NetlinkDump& out, std::string& error)
{
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        const uint32_t seq = ++seq_;
        std::vector<uint8_t> request(NLMSG_LENGTH(RequestHeaderSize(type)), 0);
        nlmsghdr hdr{};
        hdr.nlmsg_len = static_cast<uint32_t>(request.size());
        hdr.nlmsg_type = type;
        hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        hdr.nlmsg_seq = seq;
        std::memcpy(request.data(), &hdr, sizeof hdr);
        request[NLMSG_HDRLEN] = AF_UNSPEC; // the family, first in every request header
        // Unaddressed, a netlink socket sends to the kernel.
        ssize_t sent;
        do {
            sent = ::send(fd_.Get(), request.data(), request.size(), 0);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            error = ErrnoText("netlink send", errno);
            return false;
        }

        NetlinkDump dump;
        dump.seq = seq;
        DumpProgress progress;
        while (!progress.done) {
            std::vector<uint8_t> datagram;
            switch (ReceiveOne(0, datagram, error)) {
            case Got::Datagram: break;
            case Got::Overrun: continue; // notifications were lost, not the reply
            case Got::Truncated:
            case Got::Nothing:
            case Got::Failed: return false;
            }
            if (!ScanDumpDatagram(datagram.data(), datagram.size(), seq, progress, error))
                return false;
            dump.datagrams.push_back(std::move(datagram));
        }
        if (progress.error != 0) {
            error = ErrnoText((std::string("netlink ") + TableName(type) + " dump").c_str(), progress.error);
            return false;
        }
        if (!progress.interrupted) {
            out = std::move(dump);
            return true;
        }
    }
    error = std::string("netlink ") + TableName(type) + " dump: interrupted " + std::to_string(kDumpAttempts) +
            " times by changes";
    return false;
}

bool CNetlinkSocket::ReceiveBatch(int waitMs, std::vector<std::vector<uint8_t>>& datagrams, bool& overrun,
                                  std::string& error)
{
    datagrams.clear();
    overrun = false;
    pollfd pfd{fd_.Get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, waitMs < 0 ? -1 : waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        error = ErrnoText("netlink poll", errno);
        return false;
    }
    if (ready == 0)
        return true;
    return TakePending(datagrams, overrun, error);
}

bool CNetlinkSocket::TakePending(std::vector<std::vector<uint8_t>>& datagrams, bool& overrun, std::string& error)
{
    datagrams.clear();
    overrun = false;
    while (datagrams.size() < kBatchLimit) {
        std::vector<uint8_t> datagram;
        switch (ReceiveOne(MSG_DONTWAIT, datagram, error)) {
        case Got::Datagram: datagrams.push_back(std::move(datagram)); break;
        case Got::Overrun: overrun = true; break;
        case Got::Truncated:
            ZLOG(warning) << "Netlink notification lost: " << error;
            error.clear();
            overrun = true;
            break;
        case Got::Nothing: return true;
        case Got::Failed: return false;
        }
    }
    return true;
}

} // namespace zarv::platform::linuxos
