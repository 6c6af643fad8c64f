#pragma once
// The trays' member of the change-receiver list: a new location key pushes fresh status to
// every tray, new settings are pushed as they are. Runs on the publisher's thread; keeps no
// state beyond the weak service reference.
#include "service/redirect/ChangeReceiver.h"
#include "service/tray_link/TrayLinkService.h"

#include <memory>

class CFrameReceiver : public CChangeReceiver {
public:
    explicit CFrameReceiver(std::weak_ptr<ITrayLinkService> service);

    void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed) override;
    void OnExternalIpChanged(const std::string& address) override;
    void OnConnectionChanged(bool connected) override;
    void OnLocationKeyChanged(const CLocationKeyPtr& key) override;
    void OnWlanNotification(const WlanNotification& notification) override;
    void OnSettingsChanged(const CSettingsPtr& settings) override;
    void OnSessionEvent(uint32_t eventType, const std::optional<uint32_t>& sessionId) override;

    // One MSG_NOTIFY_INFO with the current snapshot and status to every tray.
    void NotifyInfo();

private:
    std::weak_ptr<ITrayLinkService> service;
};
