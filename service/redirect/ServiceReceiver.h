#pragma once
// The service-side change receiver: reacts to every change by running the condition check and
// handing the resulting event to the executor, and forwards external addresses, location keys,
// settings and session events to the service's components.
//
// Operations run on the publishers' threads, several at once. The condition lock makes checks
// mutually exclusive; it is taken before the executor's execution lock, never after.
#include "common/config/Settings.h"
#include "platform/Registry.h"
#include "service/redirect/ChangeReceiver.h"
#include "service/redirect/EventExecuteThread.h"

#include <memory>
#include <mutex>
#include <string>

// What the receiver needs of the service object. Each operation reports, where it matters,
// whether the component exists (it may be missing when it could not be created).
class IServiceReceiverHost {
public:
    virtual ~IServiceReceiverHost() = default;
    virtual CSettingsPtr GetSettings() = 0;
    // The network monitor's current snapshot, never changed once handed out; null without a
    // monitor.
    virtual CNetworkDynamicInfoPtr GetNetworkSnapshot() = 0;
    // The location key worker's current key (may be null); false without a worker.
    virtual bool GetCurrentLocationKey(CLocationKeyPtr& key) = 0;
    virtual int EvaluateCondition(const CNetworkDynamicInfoPtr& snapshot, const CLocationKeyPtr& key) = 0;
    virtual CEventExecuteThreadPtr GetEventExecutor() = 0;
    // Location key worker; false without one.
    virtual bool RetrieveLocationKey(const std::string& externalIp) = 0;
    virtual bool RetrieveLocationKeyWithPreviousIp() = 0;
    // Restarts the connection and external IP probes; false without a network monitor.
    virtual bool RestartProbes() = 0;
    // Gives a new key to the user creator; returns with the creator's lock released. False
    // without a creator.
    virtual bool GiveLocationKeyToUserCreator(const CLocationKeyPtr& key) = 0;
    virtual void OnLogon(uint32_t sessionId) = 0;
};

class CServiceReceiver : public CChangeReceiver {
public:
    // `registry` is where a disconnected wireless network's per-interface subkey is deleted.
    CServiceReceiver(std::weak_ptr<IServiceReceiverHost> host, std::shared_ptr<zarv::platform::IRegistry> registry);

    void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed) override;
    void OnExternalIpChanged(const std::string& address) override;
    void OnConnectionChanged(bool connected) override;
    void OnLocationKeyChanged(const CLocationKeyPtr& key) override;
    void OnWlanNotification(const WlanNotification& notification) override;
    void OnSettingsChanged(const CSettingsPtr& settings) override;
    void OnSessionEvent(uint32_t eventType, const std::optional<uint32_t>& sessionId) override;

    // Evaluates the conditions and executes the resulting event.
    void ConditionCheck();

    // The SSID as the registry names its subkey: each byte as two upper-case hex digits, low
    // nibble first; at most 32 bytes, ending at a zero byte.
    static std::wstring SsidKeyName(const WlanConnectionData& connection);

private:
    void Execute(const std::shared_ptr<IServiceReceiverHost>& host, CRedirectEvent event);

    std::weak_ptr<IServiceReceiverHost> host_;
    std::shared_ptr<zarv::platform::IRegistry> registry_;
    std::mutex conditionLock_; // serialises condition checks; guards lastEvent_
    int lastEvent_ = 0;
};
