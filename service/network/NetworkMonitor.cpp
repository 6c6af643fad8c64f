/*
 * Owns the network watchers and both probes, builds them on the first Start, and folds their
 * reports into a copy-on-write snapshot and into Publish calls. Adapter changes and some WLAN
 * notifications restart both probes; connection changes drive the IP probe's Internet-up flag.
 * Stop stops everything that was built, while Join waits only for the IP probe, the connection
 * probe and the adapter monitor. Start calls shared_from_this, so the object must already be owned
 * by a shared_ptr.
 */
#include "service/network/NetworkMonitor.h"

#include "platform/Log.h"
#include "service/network/InternetStatusMonitor.h"
#include "service/network/NetworkAdapterIPMonitor.h"
#include "service/redirect/AdapterDns.h"

CNetworkMonitor::CNetworkMonitor(CSettingsPtr settings, zarv::platform::Facilities platform, NetworkProbeChecks checks,
                                 std::chrono::milliseconds adapterPoll)
    : settings_(std::move(settings)),
      platform_(std::move(platform)),
      checks_(std::move(checks)),
      adapterPoll_(adapterPoll),
      snapshot_(std::make_shared<CNetworkDynamicInfo>())
{
}

CNetworkMonitor::~CNetworkMonitor()
{
    Stop();
    // Stop comes first so the joined loops have been told to end.
    Join();
}

void CNetworkMonitor::Start()
{
    ZLOG(info) << "--Start monitor";
    // Set on the first Start and never reset, so every later Start returns here, even after Stop
    // and Join.
    if (connectionProbe_)
        return; // not restarted after Join
    // Watchers and probes hold weak references, so they never keep the monitor alive.
    const std::weak_ptr<IProbeOwner> self = std::static_pointer_cast<IProbeOwner>(shared_from_this());
    const std::weak_ptr<INetworkChangeOwner> owner = std::static_pointer_cast<INetworkChangeOwner>(shared_from_this());
    // A copy of the facilities is captured, so the adapter reader does not reach through `this`.
    const zarv::platform::Facilities platform = platform_;
    adapterMonitor_ = std::make_shared<CNetworkAdapterMonitor>(
        owner, [platform](AdapterMap& out) { return GetAdapters(platform, out); }, platform_.networkChanges, adapterPoll_);
    connectionProbe_ = std::make_shared<CInternetStatusMonitor>(self, settings_, checks_.connection);
    ipProbe_ = std::make_shared<CNetworkAdapterIPMonitor>(self, settings_, checks_.externalIp);
    wlanMonitor_ = std::make_unique<CWlanMonitor>(owner, platform_.wlan);
    ndisMonitor_ = std::make_unique<CNdisEventMonitor>(owner, platform_.networkChanges, platform_.adapterAddresses);
    ipInterfaceMonitor_ = std::make_unique<CIpInterfaceMonitor>(owner, platform_.networkChanges);

    adapterMonitor_->Start();
    connectionProbe_->StartThreads();
    // The connection probe begins a cycle at once. The IP probe only gets threads here and begins
    // its cycles with the first SetInternetUp or Restart.
    connectionProbe_->Restart();
    ipProbe_->Start();
    wlanMonitor_->Start();
    ndisMonitor_->Start();
    // Its first notification, right after subscribing, restarts both probes once more.
    ipInterfaceMonitor_->Start();
}

void CNetworkMonitor::Stop()
{
    // The watchers stop before the probes and the adapter monitor.
    if (wlanMonitor_)
        wlanMonitor_->Stop();
    if (ndisMonitor_)
        ndisMonitor_->Stop();
    if (ipInterfaceMonitor_)
        ipInterfaceMonitor_->Stop();
    if (ipProbe_) {
        ZLOG(info) << "Stop external IP probe thread";
        ipProbe_->Stop();
    }
    if (connectionProbe_) {
        ZLOG(info) << "Stop external connection probe thread";
        connectionProbe_->Stop();
    }
    if (adapterMonitor_) {
        ZLOG(info) << "Stop adapter change probe thread ";
        adapterMonitor_->Stop();
    }
}

void CNetworkMonitor::Join()
{
    if (ipProbe_) {
        ipProbe_->Join();
        ZLOG(info) << "External IP probe thread stopped";
    }
    if (connectionProbe_) {
        connectionProbe_->Join();
        ZLOG(info) << "External connection probe thread stopped";
    }
    if (adapterMonitor_) {
        adapterMonitor_->Join();
        ZLOG(info) << "Adapter change probe thread stopped";
    }
}

CNetworkDynamicInfoPtr CNetworkMonitor::GetNetworkDynamicInfo() const
{
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // Returns the current shared snapshot. Update replaces it and never edits it, so a caller's
    // copy stays unchanged.
    return snapshot_;
}

void CNetworkMonitor::Update(const std::function<void(CNetworkDynamicInfo&)>& change)
{
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // `change` runs under the non-recursive `snapshotMutex_`, so it must not call Update or
    // GetNetworkDynamicInfo.
    auto fresh = std::make_shared<CNetworkDynamicInfo>(*snapshot_);
    change(*fresh);
    snapshot_ = std::move(fresh);
}

void CNetworkMonitor::RestartProbes()
{
    if (connectionProbe_)
        connectionProbe_->Restart();
    if (ipProbe_)
        ipProbe_->Restart();
}

void CNetworkMonitor::OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed, const AdapterMap& current)
{
    Update([&](CNetworkDynamicInfo& info) { info.adapters = current; });
    ZLOG(info) << "Restart probe caused by adapter changed";
    // The probes restart before receivers hear of the change.
    RestartProbes();
    Publish(&CChangeReceiver::OnAdaptersChanged, added, removed);
}

void CNetworkMonitor::OnExternalIpChanged(const std::string& address)
{
    Update([&](CNetworkDynamicInfo& info) { info.externalIp = address; });
    Publish(&CChangeReceiver::OnExternalIpChanged, address);
}

void CNetworkMonitor::OnConnectionChanged(bool connected)
{
    if (connectionProbe_)
        Update([&](CNetworkDynamicInfo& info) { info.connected = connected; });
    // Each connection change begins a new IP cycle at once; a down value makes that cycle clear
    // the external address.
    if (ipProbe_)
        ipProbe_->SetInternetUp(connected);
    Publish(&CChangeReceiver::OnConnectionChanged, connected);
}

void CNetworkMonitor::OnWlanNotification(const WlanNotification& notification)
{
    Publish(&CChangeReceiver::OnWlanNotification, notification);
    if (RestartsProbes(notification))
        RestartProbes();
}

bool CNetworkMonitor::RestartsProbes(const WlanNotification& n)
{
    // Restarts on a disconnect, or on a completed connection whose record has reason code 0. A
    // completion with no record or with another code does not restart.
    return n.code == WlanNotification::kDisconnected ||
           (n.code == WlanNotification::kConnectionComplete && n.connection && n.connection->reasonCode == 0);
}

NetworkProbeChecks MakeNetworkProbeChecks(const CSettingsPtr& settings, const zarv::platform::Facilities& platform)
{
    NetworkProbeChecks checks;
    // The connection check is an HTTP client built on the platform's root store. The external IP
    // check is a factory over the platform's DNS query.
    checks.connection =
        std::make_shared<CInternetAccessChecker>(std::make_shared<HttpClient>(platform.rootStore), settings);
    checks.externalIp = DnsIPAddressCheckerFactory(platform.dnsQuery);
    return checks;
}
