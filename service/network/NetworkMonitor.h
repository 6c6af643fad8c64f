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
#include "platform/Facilities.h"
#include "service/network/ChangeMonitors.h"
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

class CNetworkMonitor : public IProbeOwner,
                        public INetworkChangeOwner,
                        public std::enable_shared_from_this<CNetworkMonitor> {
public:
    // Creates the empty snapshot; no monitor and no thread. `platform` gives the adapter list,
    // the change sources and the wireless facility; `adapterPoll` is the adapter poll period.
    CNetworkMonitor(CSettingsPtr settings, zarv::platform::Facilities platform, NetworkProbeChecks checks,
                    std::chrono::milliseconds adapterPoll = std::chrono::seconds(3));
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
    void RestartProbes() override;

    // Handlers, called by the monitors and probes on their threads.
    void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed, const AdapterMap& current) override;
    void OnExternalIpChanged(const std::string& address) override;
    void OnConnectionChanged(bool connected) override;
    void OnWlanNotification(const WlanNotification& notification) override;
    // Whether a wireless notification may mean another network: a disconnect, or a connection
    // that completed successfully.
    static bool RestartsProbes(const WlanNotification& notification);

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
    zarv::platform::Facilities platform_;
    NetworkProbeChecks checks_;
    const std::chrono::milliseconds adapterPoll_;
    CChangedObserverPtr receivers_;
    // The probes exist from Start on; written only by the service thread before any handler runs.
    std::shared_ptr<CInternetStatusMonitor> connectionProbe_;
    std::shared_ptr<CNetworkAdapterIPMonitor> ipProbe_;
    std::shared_ptr<CNetworkAdapterMonitor> adapterMonitor_;
    std::unique_ptr<CWlanMonitor> wlanMonitor_;
    std::unique_ptr<CNdisEventMonitor> ndisMonitor_;
    std::unique_ptr<CIpInterfaceMonitor> ipInterfaceMonitor_;
    mutable std::mutex snapshotMutex_; // guards snapshot_ (the pointer; the object is never changed)
    CNetworkDynamicInfoPtr snapshot_;
};

// The connection check over its own HTTP client and the DNS external IP check, on the machine's
// trust anchors and DNS query facility.
NetworkProbeChecks MakeNetworkProbeChecks(const CSettingsPtr& settings, const zarv::platform::Facilities& platform);
