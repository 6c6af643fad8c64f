#pragma once
// What the tray link needs of the service object, so that the frame manager, the dispatcher
// and the tray receiver reach it through a weak reference without knowing the whole object.
// COstrelCloudZarvService implements it; tests hand in a stand-in.
#include "common/config/Settings.h"
#include "common/ipc/MessageBase.h"
#include "common/net/NetworkDynamicInfo.h"

#include <cstdint>
#include <memory>

// Sending to the trays: the frame manager. Safe from any thread.
class ITrayMessenger {
public:
    virtual ~ITrayMessenger() = default;
    // One message to one session; skipped without a record when it has no connected pipe.
    virtual void SendTo(uint32_t sessionId, const CMessageBase& message) = 0;
    // One message to every connected session, in ascending session order.
    virtual void Broadcast(const CMessageBase& message) = 0;
    // Ends a session's thread; only signals, so a session thread may stop itself.
    virtual void StopSession(uint32_t sessionId) = 0;
};

// Safe from any thread.
class ITrayLinkService {
public:
    virtual ~ITrayLinkService() = default;
    // The frame manager; null when the service has none.
    virtual std::shared_ptr<ITrayMessenger> GetTrayMessenger() = 0;
    // The settings in force; null when none are loaded.
    virtual CSettingsPtr GetSettings() = 0;
    // The network snapshot and its condition code (1-4) for the trays. False when the service
    // has no network monitor or no location key thread to evaluate them with.
    virtual bool GetTrayStatus(CNetworkDynamicInfoPtr& snapshot, int32_t& status) = 0;
};
