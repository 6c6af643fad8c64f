#pragma once
// The interface through which every change in the service is reported: the network monitor
// and its probes, the location key worker, the configuration-file handler and the service
// object publish through CChangedObserver to each receiver in list order.
//
// Operations run on the publisher's thread (adapter monitor, probes, WLAN callback, location
// key worker, configuration handler, service thread, SCM dispatcher), so several can run at
// once on one receiver; every receiver guards its own state. A receiver holds only a weak
// reference to the service object that owns it and does nothing once that is gone. An
// operation a receiver has no use for is implemented empty.
#include "common/config/Settings.h"
#include "common/net/LocationKey.h"
#include "common/net/NetworkDynamicInfo.h"
#include "common/net/WlanNotification.h"

#include <cstdint>
#include <optional>
#include <string>

class CChangeReceiver {
public:
    // Declared in the interface's slot order; the destructor comes last.

    // After an adapter poll: the adapters that appeared since the previous poll, then those that
    // disappeared.
    virtual void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed) = 0;
    // The new external IPv4 address as UTF-8 text; empty when the address was lost.
    virtual void OnExternalIpChanged(const std::string& address) = 0;
    virtual void OnConnectionChanged(bool connected) = 0;
    virtual void OnLocationKeyChanged(const CLocationKeyPtr& key) = 0;
    virtual void OnWlanNotification(const WlanNotification& notification) = 0;
    // A freshly loaded settings object.
    virtual void OnSettingsChanged(const CSettingsPtr& settings) = 0;
    // The session-change code and, when the notification carried one, the session id.
    virtual void OnSessionEvent(uint32_t eventType, const std::optional<uint32_t>& sessionId) = 0;

    virtual ~CChangeReceiver() = default;
};

using CChangeReceiverPtr = std::shared_ptr<CChangeReceiver>;
