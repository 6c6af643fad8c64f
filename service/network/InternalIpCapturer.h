#pragma once
// Finds the machine's internal IPv4 addresses and hands every new list to its listeners: once
// when the monitor starts and after every IPv4 address or route change.
//
// Threads: the service thread calls Initialize, AddListener, StartMonitor and StopMonitor; two
// change threads (addresses, routes) wait for the kernel's notifications and probe once per
// wake-up. Every probe-and-notify pass, the first one included, holds the probe mutex, so
// listeners hear the lists in the order they were made, on the thread that made them.
// StopMonitor cancels the waits (and a pause after a failed one) and joins both threads.
#include "platform/AdapterAddresses.h"
#include "platform/NetworkChanges.h"
#include "platform/Wlan.h"
#include "service/network/ChangeThread.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class InternalIPChangeListener {
public:
    virtual ~InternalIPChangeListener() = default;
    virtual void OnInternalIpChanged(const std::vector<std::string>& ips) = 0;
};

using InternalIPChangeListenerPtr = std::shared_ptr<InternalIPChangeListener>;

class InternalIpCapturer {
public:
    // `retryPause`: the wait after a failed change wait before the next one.
    InternalIpCapturer(std::shared_ptr<zarv::platform::IAdapterAddresses> adapters,
                       std::shared_ptr<zarv::platform::INetworkChanges> changes,
                       std::shared_ptr<zarv::platform::IWlan> wlan,
                       std::chrono::milliseconds retryPause = std::chrono::seconds(5));
    ~InternalIpCapturer(); // StopMonitor
    InternalIpCapturer(const InternalIpCapturer&) = delete;
    InternalIpCapturer& operator=(const InternalIpCapturer&) = delete;

    bool Initialize();
    // Before StartMonitor.
    void AddListener(InternalIPChangeListenerPtr listener);
    bool StartMonitor();
    bool StopMonitor();
    // One probe.
    std::vector<std::string> GetInternalIps();

private:
    enum Loop { kAddressLoop = 0, kRouteLoop = 1 };

    void ProbeAndNotify();
    std::vector<std::string> ConnectedWlanGuids();
    std::vector<std::wstring> ConnectedConnections();

    const std::shared_ptr<zarv::platform::IAdapterAddresses> adapters_;
    const std::shared_ptr<zarv::platform::INetworkChanges> changes_;
    const std::shared_ptr<zarv::platform::IWlan> wlan_;
    const std::chrono::milliseconds retryPause_;

    std::mutex probeMutex_; // makes each probe-and-notify pass exclusive
    std::vector<InternalIPChangeListenerPtr> listeners_; // set before StartMonitor, then only read
    std::atomic<bool> initialized_{false};
    std::unique_ptr<CChangeThread> threads_[2]; // started and stopped by the service thread only
};
