#pragma once
// Carries out redirection events one at a time: points the adapters' DNS at the local resolver
// or restores them, and starts, reconfigures or stops the resolver.
//
// Execute is safe from any thread; it holds the execution lock for the whole event, so every
// DNS change and every resolver tool run is serialised. Callers that also hold the service
// receiver's condition lock take it first.
#include "common/config/Settings.h"
#include "service/redirect/ChangedObserver.h"
#include "service/redirect/Condition.h"
#include "service/redirect/EventHandlerUnbound.h"
#include "service/redirect/NetworkManager.h"

#include <memory>
#include <mutex>

class CEventExecuteThread {
public:
    // Production: the adapters and the resolver of the given machine.
    CEventExecuteThread(CSettingsPtr settings, const zarv::platform::Facilities& platform);
    // With given parts; a null network manager makes modification and reversion do nothing.
    CEventExecuteThread(CSettingsPtr settings, CNetworkManagerPtr networkManager, CEventHandlerUnboundPtr resolver);

    // Assigned once by the service object; not used by the executor itself.
    void SetReceivers(CChangedObserverPtr receivers) { receivers_ = std::move(receivers); }

    void Execute(const CRedirectEvent& event);

    // The adapters we redirected and have not restored yet.
    AdapterMap ModifiedAdapters();

private:
    // The steps below run with the execution lock held.
    void HandleEvent(CRedirectEvent event);
    void ModifyDns(const AdapterMap& adapters);
    void RevertDns(const AdapterMap& adapters);
    void StopResolver();
    // Starts the resolver unless it runs, then installs fresh forward zones. False when it could
    // not be started.
    bool StartResolver(const std::string& externalIp);

    CNetworkManagerPtr networkManager_;
    CEventHandlerUnboundPtr resolver_;
    std::mutex executionLock_; // one event at a time; guards modified_ and startFailed_
    AdapterMap modified_;
    // The last start failed: every later modification tries again, since the repeated
    // "connected" check (type 1) would otherwise never start the resolver.
    bool startFailed_ = false;
    CSettingsPtr settings_;
    CChangedObserverPtr receivers_;
};

using CEventExecuteThreadPtr = std::shared_ptr<CEventExecuteThread>;
