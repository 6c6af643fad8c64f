#pragma once
// The change monitors that tell the network monitor the network may have changed: the adapter
// poll (with link notifications for promptness), wireless notifications, link events (arrival,
// removal, media connect and disconnect) and IPv4 address changes.
//
// Each holds only a weak reference to its owner and does nothing once it is gone. Start and
// Stop (and Join) run on the service thread; Stop cancels every wait and Join joins every
// thread the monitor started. Which thread delivers what is said at each class.
#include "common/net/NetworkDynamicInfo.h"
#include "common/net/WlanNotification.h"
#include "platform/AdapterAddresses.h"
#include "platform/LinkTracker.h"
#include "platform/NetworkChanges.h"
#include "platform/Wlan.h"
#include "service/network/ChangeThread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

// What the monitors report to (the network monitor).
class INetworkChangeOwner {
public:
    virtual ~INetworkChangeOwner() = default;
    virtual void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed, const AdapterMap& current) = 0;
    virtual void OnWlanNotification(const WlanNotification& notification) = 0;
    virtual void RestartProbes() = 0;
};

// Whether the adapter's description names a VPN product.
bool IsVpnAdapter(const CAdapterInfo& adapter);

// Polls the adapter list every period and at once when a link message arrives (at most one
// extra poll pending). Poll and delivery run on the monitor's own thread, in that order.
class CNetworkAdapterMonitor : public std::enable_shared_from_this<CNetworkAdapterMonitor> {
public:
    // False when the list cannot be read (then `out` is untouched).
    using ListAdapters = std::function<bool(AdapterMap& out)>;

    CNetworkAdapterMonitor(std::weak_ptr<INetworkChangeOwner> owner, ListAdapters list,
                           std::shared_ptr<zarv::platform::INetworkChanges> changes,
                           std::chrono::milliseconds period = std::chrono::seconds(3));
    ~CNetworkAdapterMonitor();

    // Starts the thread; the first poll runs at once and reports every adapter as added.
    void Start();
    void Stop();
    void Join();
    AdapterMap Current() const;

private:
    void Poll();
    void PollSoon();
    void WatchLinks();
    void AwaitLinks();

    std::weak_ptr<INetworkChangeOwner> owner_;
    ListAdapters list_;
    std::shared_ptr<zarv::platform::INetworkChanges> changes_;
    const std::chrono::milliseconds period_;
    mutable std::shared_mutex currentMutex_; // guards current_
    AdapterMap current_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::steady_timer timer_;
    std::unique_ptr<zarv::platform::INetworkChangeSource> source_; // used on the monitor's thread only
    std::unique_ptr<boost::asio::posix::stream_descriptor> watch_; // a dup of the source's descriptor
    std::atomic<bool> pollPending_{false};
    std::thread thread_;
};

// Wireless notifications, delivered on the wireless client's thread.
class CWlanMonitor {
public:
    CWlanMonitor(std::weak_ptr<INetworkChangeOwner> owner, std::shared_ptr<zarv::platform::IWlan> wlan);
    ~CWlanMonitor(); // Stop
    bool Start();
    bool Stop();

    // The record the receivers get for a platform event.
    static WlanNotification ToNotification(const zarv::platform::WlanEvent& event);

private:
    std::weak_ptr<INetworkChangeOwner> owner_;
    std::shared_ptr<zarv::platform::IWlan> wlan_;
    std::unique_ptr<zarv::platform::IWlanClient> client_;
};

// The four link events as handlers, in the order arrival, removal, media connect, media disconnect.
class CNdisEvents {
public:
    virtual ~CNdisEvents() = default;
    virtual void OnAdapterArrival(const zarv::platform::LinkEvent& event) = 0;
    virtual void OnAdapterRemoval(const zarv::platform::LinkEvent& event) = 0;
    virtual void OnMediaConnect(const zarv::platform::LinkEvent& event) = 0;
    virtual void OnMediaDisconnect(const zarv::platform::LinkEvent& event) = 0;

    // Calls the handler of each event in order.
    void Dispatch(const std::vector<zarv::platform::LinkEvent>& events);
};

// Link events from the tracker, on the monitor's change thread; every one restarts both probes.
class CNdisEventMonitor : public CNdisEvents {
public:
    CNdisEventMonitor(std::weak_ptr<INetworkChangeOwner> owner, std::shared_ptr<zarv::platform::INetworkChanges> changes,
                      std::shared_ptr<zarv::platform::IAdapterAddresses> links);
    void Start();
    void Stop();

    void OnAdapterArrival(const zarv::platform::LinkEvent& event) override;
    void OnAdapterRemoval(const zarv::platform::LinkEvent& event) override;
    void OnMediaConnect(const zarv::platform::LinkEvent& event) override;
    void OnMediaDisconnect(const zarv::platform::LinkEvent& event) override;

private:
    void Restart();
    void Reload();

    std::weak_ptr<INetworkChangeOwner> owner_;
    std::shared_ptr<zarv::platform::IAdapterAddresses> links_;
    zarv::platform::CLinkTracker tracker_; // used on the change thread only
    CChangeThread thread_;
};

// IPv4 address changes, on the monitor's change thread: once right after subscribing, then on
// every batch; each restarts both probes.
class CIpInterfaceMonitor {
public:
    CIpInterfaceMonitor(std::weak_ptr<INetworkChangeOwner> owner, std::shared_ptr<zarv::platform::INetworkChanges> changes);
    void Start() { thread_.Start(); }
    void Stop() { thread_.Stop(); }

private:
    CChangeThread thread_;
};
