#include "service/network/NetworkMonitor.h"

#include "platform/DnsQuery.h"
#include "platform/Log.h"
#include "service/network/InternetStatusMonitor.h"
#include "service/network/NetworkAdapterIPMonitor.h"

CNetworkMonitor::CNetworkMonitor(CSettingsPtr settings, NetworkProbeChecks checks)
    : settings_(std::move(settings)), checks_(std::move(checks)), snapshot_(std::make_shared<CNetworkDynamicInfo>())
{
}

CNetworkMonitor::~CNetworkMonitor()
{
    Stop();
    Join();
}

void CNetworkMonitor::Start()
{
    ZLOG(info) << "--Start monitor";
    if (connectionProbe_)
        return; // not restarted after Join
    const std::weak_ptr<IProbeOwner> self = std::static_pointer_cast<IProbeOwner>(shared_from_this());
    connectionProbe_ = std::make_shared<CInternetStatusMonitor>(self, settings_, checks_.connection);
    ipProbe_ = std::make_shared<CNetworkAdapterIPMonitor>(self, settings_, checks_.externalIp);
    connectionProbe_->StartThreads();
    connectionProbe_->Restart();
    ipProbe_->Start();
}

void CNetworkMonitor::Stop()
{
    if (ipProbe_) {
        ZLOG(info) << "Stop external IP probe thread";
        ipProbe_->Stop();
    }
    if (connectionProbe_) {
        ZLOG(info) << "Stop external connection probe thread";
        connectionProbe_->Stop();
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
}

CNetworkDynamicInfoPtr CNetworkMonitor::GetNetworkDynamicInfo() const
{
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshot_;
}

void CNetworkMonitor::Update(const std::function<void(CNetworkDynamicInfo&)>& change)
{
    std::lock_guard<std::mutex> lock(snapshotMutex_);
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
    if (ipProbe_)
        ipProbe_->SetInternetUp(connected);
    Publish(&CChangeReceiver::OnConnectionChanged, connected);
}

void CNetworkMonitor::OnWlanNotification(const WlanNotification& notification)
{
    Publish(&CChangeReceiver::OnWlanNotification, notification);
    if (notification.code == WlanNotification::kDisconnected ||
        (notification.code == WlanNotification::kConnectionComplete && notification.connection &&
         notification.connection->reasonCode == 0))
        RestartProbes();
}

NetworkProbeChecks MakeNetworkProbeChecks(const CSettingsPtr& settings)
{
    NetworkProbeChecks checks;
    checks.connection = std::make_shared<CInternetAccessChecker>(std::make_shared<HttpClient>(), settings);
    checks.externalIp = DnsIPAddressCheckerFactory(zarv::platform::CreateDnsQuery());
    return checks;
}
