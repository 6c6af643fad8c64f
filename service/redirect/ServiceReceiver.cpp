/*
 * Turns change notifications into redirect events: most paths end in a condition check that
 * evaluates the current network snapshot and location key and hands an event to the executor,
 * while adapter, wireless and session changes also queue reverts directly. The host is held
 * weakly, so every handler does nothing once the service object is gone. The condition lock is
 * held through the executor call, which fixes the lock order as condition before execution.
 */
#include "service/redirect/ServiceReceiver.h"

#include "common/config/Logging.h"
#include "platform/Sessions.h"
#include "platform/TcpipStack.h"

#include <algorithm>

namespace cond = zarv::condition;
namespace ev = zarv::redirect;
using zarv::platform::sessionevent::kConsoleConnect;
using zarv::platform::sessionevent::kConsoleDisconnect;
using zarv::platform::sessionevent::kSessionLogoff;
using zarv::platform::sessionevent::kSessionLogon;

CServiceReceiver::CServiceReceiver(std::weak_ptr<IServiceReceiverHost> host,
                                   std::shared_ptr<zarv::platform::IRegistry> registry)
    : host_(std::move(host)), registry_(std::move(registry))
{
}

void CServiceReceiver::Execute(const std::shared_ptr<IServiceReceiverHost>& host, CRedirectEvent event)
{
    // Without an executor the event is dropped.
    if (const auto executor = host->GetEventExecutor())
        executor->Execute(event);
}

void CServiceReceiver::ConditionCheck()
{
    // Held until the event is executed, so concurrent checks hand their events to the executor one
    // after another.
    std::lock_guard<std::mutex> lock(conditionLock_);
    const auto host = host_.lock();
    if (!host)
        return;
    const CEventExecuteThreadPtr executor = host->GetEventExecutor();
    // One snapshot pointer for the whole check: the monitor replaces it on every change and
    // never alters one it handed out, so address, flag and adapters belong together.
    const CNetworkDynamicInfoPtr snapshot = host->GetNetworkSnapshot();
    CLocationKeyPtr key;
    // Stays unevaluated without a snapshot or without a location key worker, and then nothing is
    // executed.
    int code = cond::kNotEvaluated;
    if (snapshot && host->GetCurrentLocationKey(key))
        code = host->EvaluateCondition(snapshot, key);
    if (!executor || !snapshot || code == cond::kNotEvaluated)
        return;

    // Starts with the condition code as its type; an unchanged code is executed as it stands, and
    // only a change maps connected and disconnected to their own event types.
    CRedirectEvent event{code, snapshot->adapters, snapshot->externalIp};
    if (code != lastEvent_) {
        ZLOG(info) << "======== Condition Checking =======";
        ZLOG(info) << "Current Event: " << code << " Last Event is " << lastEvent_;
        lastEvent_ = code;
        switch (code) {
        case cond::kConnected:
            ZLOG(info) << "Internet connected. IP: " << snapshot->externalIp;
            // A null key is logged as an empty key with status 0.
            ZLOG(info) << "Location Key: " << (key ? key->key : std::string()) << " Status Code: "
                       << (key ? key->statusCode : 0);
            event.type = ev::kStartAndModify;
            break;
        case cond::kDisconnected:
            event.type = ev::kRevertNowDisconnected;
            ZLOG(info) << "Internet disconnected.";
            break;
        case cond::kBypassed:
            ZLOG(info) << "Intranet detected. IP: " << snapshot->externalIp;
            break;
        default:
            break;
        }
    }
    executor->Execute(event);
}

void CServiceReceiver::OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed)
{
    const auto host = host_.lock();
    if (!host)
        return;
    if (!added.empty()) {
        // Restores a backup a previous run may have left on the adapter, then redirects it
        // again if the conditions say so.
        Execute(host, {ev::kRevert, added, {}});
        ConditionCheck();
    }
    // Removed adapters are only reverted; no condition check follows.
    if (!removed.empty())
        Execute(host, {ev::kRevert, removed, {}});
}

void CServiceReceiver::OnExternalIpChanged(const std::string& address)
{
    if (const auto host = host_.lock())
        host->RetrieveLocationKey(address);
}

// Connection changes are not acted on here.
void CServiceReceiver::OnConnectionChanged(bool /*connected*/) {}

void CServiceReceiver::OnLocationKeyChanged(const CLocationKeyPtr& key)
{
    const auto host = host_.lock();
    if (!host)
        return;
    // The creator compares the key itself and re-registers only for a different one.
    if (key)
        host->GiveLocationKeyToUserCreator(key);
    ConditionCheck();
}

void CServiceReceiver::OnWlanNotification(const WlanNotification& notification)
{
    const auto host = host_.lock();
    if (!host)
        return;
    const bool disconnected = notification.code == WlanNotification::kDisconnected;
    const bool connected = notification.code == WlanNotification::kConnectionComplete;
    // A completed connection counts only with reason code 0; a disconnection always counts.
    const bool relevant = disconnected || (connected && notification.connection && notification.connection->reasonCode == 0);
    const std::wstring guid = notification.interfaceGuid.ToString();
    if (relevant) {
        if (const auto snapshot = host->GetNetworkSnapshot()) {
            const auto it = snapshot->adapters.find(guid);
            // Only an adapter present in the current snapshot is reverted.
            if (it != snapshot->adapters.end())
                Execute(host, {ev::kRevert, AdapterMap{*it}, {}});
        }
    }
    // The check also runs for a completion with a nonzero reason code.
    if (connected || disconnected)
        ConditionCheck();
    if (disconnected && notification.connection && registry_) {
        const std::wstring name = SsidKeyName(*notification.connection);
        // An empty name would address the interface's own key.
        if (name.empty())
            return;
        std::unique_ptr<zarv::platform::IRegistryKey> key;
        // A key that cannot be opened is left as it is, without a log.
        if (registry_->OpenKey(zarv::platform::kTcpipInterfacesKey + guid, zarv::platform::RegAccess::ReadWrite, key) == 0)
            key->DeleteSubkey(name);
    }
}

std::wstring CServiceReceiver::SsidKeyName(const WlanConnectionData& connection)
{
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    // The length comes from the driver: never past the 32 bytes the record holds.
    const uint32_t length = std::min(connection.ssidLength, WlanConnectionData::kMaxSsidLength);
    std::wstring name;
    // Bytes 0x41 0x42 give "1424": low nibble, then high nibble, for each byte.
    for (uint32_t i = 0; i < length && connection.ssid[i] != 0; ++i) {
        name += kHex[connection.ssid[i] & 0x0F];
        name += kHex[connection.ssid[i] >> 4];
    }
    return name;
}

void CServiceReceiver::OnSettingsChanged(const CSettingsPtr& settings)
{
    const auto host = host_.lock();
    const CSettingsPtr current = host ? host->GetSettings() : nullptr;
    // Both comparisons read the settings held before the reload below, so old values meet the new
    // ones.
    const bool probeChange = !host || ProbeSettingsChanged(current, settings);
    const bool locationChange = LocationSettingsChanged(current, settings);
    if (current)
        current->Load(true);
    if (host && probeChange && host->RestartProbes())
        ZLOG(info) << "Restart probe caused by settings about probe interval changed";
    if (host && locationChange && host->RetrieveLocationKeyWithPreviousIp())
        ZLOG(info) << "Retry retrieve location caused by settings about location changed";
    // The log filter follows the new settings even when the host is gone.
    if (settings)
        zarv::log::SetLogFilter(settings->IsLogDebug());
}

void CServiceReceiver::OnSessionEvent(uint32_t eventType, const std::optional<uint32_t>& sessionId)
{
    const auto host = host_.lock();
    if (!host || !sessionId)
        return;
    // Events without a session id are ignored above; logoff and console disconnect queue a revert
    // with an empty adapter map.
    if (eventType == kSessionLogon || eventType == kConsoleConnect)
        host->OnLogon(*sessionId);
    else if (eventType == kSessionLogoff || eventType == kConsoleDisconnect)
        Execute(host, {ev::kRevert, {}, {}});
}
