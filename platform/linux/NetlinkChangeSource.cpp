/*
 * Delivers network change notifications from a netlink socket, with an eventfd used for
 * cancellation. Wait polls both descriptors until notifications, cancellation or the deadline
 * arrive. Take fetches without waiting, for callers that poll Descriptor themselves. Both go
 * through Drain, which takes the queued datagrams, parses them into the batch, and sets batch.lost
 * when anything was dropped or malformed so that listeners recheck everything. CNetlinkChanges
 * turns the requested group bits into kernel groups and builds a source from an eventfd and a
 * socket made by the injected factory; results are Windows error codes.
 */
#include "platform/linux/NetlinkChangeSource.h"

#include "platform/Log.h"
#include "platform/WinError.h"
#include "platform/linux/LinkMessages.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zarv::platform {

CNetlinkChangeSource::CNetlinkChangeSource(std::unique_ptr<linuxos::CNetlinkSocket> socket, linuxos::UniqueFd cancel)
    : socket_(std::move(socket)), cancel_(std::move(cancel))
{
}

// A zero timeout makes this a pure check. The eventfd is never read, so once written it keeps
// reporting readable.
bool CNetlinkChangeSource::Cancelled() const
{
    pollfd p{cancel_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A negative timeoutMs waits without limit; the deadline computed from 0 then goes unused.
uint32_t CNetlinkChangeSource::Wait(NetworkChangeBatch& batch, int timeoutMs)
{
    batch = {};
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // The eventfd stays readable once signalled, so every later wait ends at once too.
        pollfd fds[2] = {{cancel_.Get(), POLLIN, 0}, {socket_->Fd(), POLLIN, 0}};
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounding up keeps a wait from ending before the deadline: 0.4 ms left polls for 1 ms
            // rather than 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = ::poll(fds, 2, wait);
        // On EINTR the loop goes round again and recomputes what is left of the deadline.
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ZLOG(error) << "Waiting for network changes failed: " << std::strerror(err);
            return WinErrorFromErrno(err);
        }
        // Cancellation is checked before the socket, so it wins even when notifications are
        // waiting too.
        if (fds[0].revents != 0)
            return kErrorOperationAborted;
        if (ready == 0)
            return kErrorWaitTimeout;
        const uint32_t rc = Drain(batch);
        // Datagrams that were all dropped (another sender's) leave nothing to report: wait on.
        if (rc != kErrorSuccess || !batch.Empty())
            return rc;
    }
}

// The batch is cleared first, so even a cancelled call leaves no stale messages behind.
uint32_t CNetlinkChangeSource::Take(NetworkChangeBatch& batch)
{
    batch = {};
    if (Cancelled())
        return kErrorOperationAborted;
    return Drain(batch);
}

// An external poller sees only the socket, not the eventfd; a cancel shows up at its next Take.
int CNetlinkChangeSource::Descriptor() const
{
    return socket_->Fd();
}

// The eventfd is non-blocking, so this never stalls; each write adds 1 to its counter.
void CNetlinkChangeSource::Cancel()
{
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(cancel_.Get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is already at its maximum, so it is signalled anyway.
}

// Takes at most one socket batch per call. A failed read maps the socket's last errno, or gives a
// general failure when it recorded none. A malformed datagram marks the batch lost but does not
// stop the others from being parsed.
uint32_t CNetlinkChangeSource::Drain(NetworkChangeBatch& batch)
{
    std::vector<std::vector<uint8_t>> datagrams;
    bool overrun = false;
    std::string error;
    if (!socket_->TakePending(datagrams, overrun, error)) {
        ZLOG(error) << "Reading network changes failed: " << error;
        const int err = socket_->LastErrno();
        return err != 0 ? WinErrorFromErrno(err) : kErrorGenFailure;
    }
    if (overrun) {
        ZLOG(warning) << "Network change notifications were lost; everything is checked again";
        batch.lost = true;
    }
    for (const auto& datagram : datagrams) {
        std::string problem;
        if (!ParseNotificationDatagram(datagram.data(), datagram.size(), batch.messages, problem)) {
            ZLOG(warning) << "Malformed network change notification (" << problem << "); everything is checked again";
            batch.lost = true;
        }
    }
    return kErrorSuccess;
}

CNetlinkChanges::CNetlinkChanges(SocketSource openSocket) : openSocket_(std::move(openSocket)) {}

// Bits without a kernel counterpart are ignored. For example, kLinkChanges | kIpv4RouteChanges
// gives RTMGRP_LINK | RTMGRP_IPV4_ROUTE.
uint32_t CNetlinkChanges::KernelGroups(uint32_t groups)
{
    uint32_t kernel = 0;
    if (groups & kLinkChanges)
        kernel |= RTMGRP_LINK;
    if (groups & kIpv4AddressChanges)
        kernel |= RTMGRP_IPV4_IFADDR;
    if (groups & kIpv4RouteChanges)
        kernel |= RTMGRP_IPV4_ROUTE;
    return kernel;
}

// The eventfd is made before the socket; if the socket fails, the eventfd closes with its
// UniqueFd.
uint32_t CNetlinkChanges::Open(uint32_t groups, std::unique_ptr<INetworkChangeSource>& out, std::string& error)
{
    const uint32_t kernel = KernelGroups(groups);
    if (kernel == 0) {
        error = "no known change group asked for";
        return kErrorInvalidParameter;
    }
    linuxos::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel) {
        const int err = errno;
        error = std::string("eventfd: ") + std::strerror(err);
        return WinErrorFromErrno(err);
    }
    // Cleared so that a factory failing without setting errno yields kErrorGenFailure, with its
    // own reason in `error`.
    errno = 0;
    auto socket = openSocket_(kernel, error);
    if (!socket) {
        const int err = errno;
        return err != 0 ? WinErrorFromErrno(err) : kErrorGenFailure;
    }
    out = std::make_unique<CNetlinkChangeSource>(std::move(socket), std::move(cancel));
    return kErrorSuccess;
}

} // namespace zarv::platform
