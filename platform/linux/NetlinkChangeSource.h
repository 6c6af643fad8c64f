#pragma once
// Change notifications from a NETLINK_ROUTE socket joined to multicast groups, woken for
// cancellation by an eventfd. Wait and Take are used by one thread at a time; Cancel is safe
// from any thread.
#include "platform/NetworkChanges.h"
#include "platform/linux/NetlinkSocket.h"
#include "platform/linux/UniqueFd.h"

#include <functional>
#include <memory>

namespace zarv::platform {

class CNetlinkChangeSource : public INetworkChangeSource {
public:
    // Takes a socket already joined to its groups, and an eventfd that Cancel signals.
    CNetlinkChangeSource(std::unique_ptr<linuxos::CNetlinkSocket> socket, linuxos::UniqueFd cancel);

    uint32_t Wait(NetworkChangeBatch& batch, int timeoutMs = -1) override;
    uint32_t Take(NetworkChangeBatch& batch) override;
    int Descriptor() const override;
    void Cancel() override;

private:
    bool Cancelled() const;
    uint32_t Drain(NetworkChangeBatch& batch);

    std::unique_ptr<linuxos::CNetlinkSocket> socket_;
    linuxos::UniqueFd cancel_;
};

class CNetlinkChanges : public INetworkChanges {
public:
    // Opens a route netlink socket joined to the kernel's multicast group mask; null and a
    // reason when it cannot.
    using SocketSource = std::function<std::unique_ptr<linuxos::CNetlinkSocket>(uint32_t groups, std::string& error)>;

    explicit CNetlinkChanges(SocketSource openSocket);

    uint32_t Open(uint32_t groups, std::unique_ptr<INetworkChangeSource>& out, std::string& error) override;

    // The kernel's group mask (RTMGRP_*) for NetworkChangeGroup bits.
    static uint32_t KernelGroups(uint32_t groups);

private:
    SocketSource openSocket_;
};

} // namespace zarv::platform
