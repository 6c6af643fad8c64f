#pragma once
// The hub of network monitoring: owns the change monitors and the two probes, keeps the network
// snapshot current, restarts both probes whenever the network may have changed and forwards
// every change to the receivers in list order.
//
// The snapshot is copied on every change and the copy published under the snapshot mutex, so a
// snapshot a reader holds never changes under it. Start, Stop and Join run on the service
// thread; the handlers run on the threads of the monitor or probe that calls them;
// GetNetworkDynamicInfo and RestartProbes are safe from any thread.
#include "common/config/Settings.h"
#include "common/net/NetworkDynamicInfo.h"
#include "common/net/WlanNotification.h"
#include "service/network/ProbeShell.h"
#include "service/redirect/ChangedObserver.h"
#include "service/reach/IPAddressChecker.h"
#include "service/reach/InternetAccessChecker.h"

#include <functional>
#include <memory>
#include <mutex>

class CInternetStatusMonitor;
class CNetworkAdapterIPMonitor;

// What the probes check with; production parts come from MakeNetworkProbeChecks.
struct NetworkProbeChecks {
    std::shared_ptr<IInternetAccessChecker> connection;
    IPAddressCheckerFactory externalIp;
};

class CNetworkMonitor : public IProbeOwner, public std::enable_shared_from_this<CNetworkMonitor> {
public:
    // Creates the empty snapshot; no monitor and no thread.
    CNetworkMonitor(CSettingsPtr settings, NetworkProbeChecks checks);
    ~CNetworkMonitor() override;

    // Before Start; the list is shared with the service object.
    void SetReceivers(CChangedObserverPtr receivers) { receivers_ = std::move(receivers); }

    void Start();
    // Stops the monitors' sources and the probes; does not wait.
    void Stop();
    // Waits for the probe and monitor threads.
    void Join();

    CNetworkDynamicInfoPtr GetNetworkDynamicInfo() const;
    // Restarts the connection probe, then the IP probe, where they exist.
    void RestartProbes();

    // Handlers, called by the monitors and probes on their threads.
    void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed, const AdapterMap& current);
    void OnExternalIpChanged(const std::string& address) override;
    void OnConnectionChanged(bool connected) override;
    void OnWlanNotification(const WlanNotification& notification);

private:
    // Publishes a changed copy of the snapshot.
    void Update(const std::function<void(CNetworkDynamicInfo&)>& change);
    template <class... Params, class... Args>
    void Publish(void (CChangeReceiver::*operation)(Params...), const Args&... args) const
    {
        if (receivers_)
            receivers_->Publish(operation, args...);
    }

    CSettingsPtr settings_;
    NetworkProbeChecks checks_;
    CChangedObserverPtr receivers_;
    // The probes exist from Start on; written only by the service thread before any handler runs.
    std::shared_ptr<CInternetStatusMonitor> connectionProbe_;
    std::shared_ptr<CNetworkAdapterIPMonitor> ipProbe_;
    mutable std::mutex snapshotMutex_; // guards snapshot_ (the pointer; the object is never changed)
    CNetworkDynamicInfoPtr snapshot_;
};

// The connection check over its own HTTP client and the DNS external IP check.
NetworkProbeChecks MakeNetworkProbeChecks(const CSettingsPtr& settings);
