#pragma once
// Change notifications of the kernel's link, address and route tables: the platform's answer to
// address, route and interface change notifications. A source is subscribed to some groups and
// hands over what arrived in batches.
#include "platform/NetworkRecords.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zarv::platform {

// The groups a source can be subscribed to (bit mask).
enum NetworkChangeGroup : uint32_t {
    kLinkChanges = 1,        // links appear, go, change state
    kIpv4AddressChanges = 2, // IPv4 addresses added and removed
    kIpv4RouteChanges = 4,   // IPv4 routes added and removed
};

// What arrived since the last batch, in the order the kernel sent it.
struct NetworkChangeBatch {
    RouteTableMessages messages;
    // Messages were dropped (the kernel's queue overflowed) or a datagram was malformed: what
    // changed is unknown, so the caller rechecks everything.
    bool lost = false;

    bool Empty() const { return messages.Empty() && !lost; }
};

// One subscription. Wait and Take are used by one thread at a time; Cancel is safe from any
// thread.
class INetworkChangeSource {
public:
    virtual ~INetworkChangeSource() = default;

    // Blocks until something arrives (or `timeoutMs` passes; negative: no limit) and takes
    // everything pending into `batch` (replaced). 0 with a batch; 258 when the time passed with
    // nothing; 995 once Cancel was called (at once for every later call); another Windows code
    // when the socket fails.
    virtual uint32_t Wait(NetworkChangeBatch& batch, int timeoutMs = -1) = 0;

    // Takes what is pending without blocking (an empty batch when nothing is): for a caller
    // whose io_context watches Descriptor(). Same codes as Wait, except 258.
    virtual uint32_t Take(NetworkChangeBatch& batch) = 0;

    // Readable while messages are pending. Owned by the source: a watcher that needs its own
    // descriptor object (asio's posix::stream_descriptor closes what it holds) watches a dup.
    virtual int Descriptor() const = 0;

    // Ends a Wait in progress and every later one with 995.
    virtual void Cancel() = 0;
};

// Opens subscriptions. Safe from any thread.
class INetworkChanges {
public:
    virtual ~INetworkChanges() = default;

    // A source subscribed to `groups` (NetworkChangeGroup bits) in the calling thread's network
    // namespace. 0, or a Windows code and a reason when it cannot be opened.
    virtual uint32_t Open(uint32_t groups, std::unique_ptr<INetworkChangeSource>& out, std::string& error) = 0;
};

} // namespace zarv::platform
