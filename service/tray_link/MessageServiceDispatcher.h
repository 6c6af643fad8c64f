#pragma once
// The service's handling of what a tray sends: status queries are answered on that tray's pipe,
// the two settings a tray may change are taken over, and the stop handshake ends the session.
// A tray can be replaced by its user, so every message is treated as hostile.
//
// Dispatch runs on the session thread of the sending session; sessions are handled
// concurrently. No state of its own beyond the weak service reference.
#include "common/ipc/MessageBase.h"
#include "service/tray_link/TrayLinkService.h"

#include <cstdint>
#include <memory>

class CMessageServiceDispatcher {
public:
    explicit CMessageServiceDispatcher(std::weak_ptr<ITrayLinkService> service);

    void Dispatch(uint32_t sessionId, const CMessageBase& message);

private:
    // TrayType (1 or 2) and LogDebug (a boolean) from a tray's settings onto the service's own
    // settings, which are then saved; everything else is ignored with one warning.
    static void TakeOverTraySettings(uint32_t sessionId, const CSettingsPtr& received, const CSettingsPtr& own);

    std::weak_ptr<ITrayLinkService> service;
};

using CMessageServiceDispatcherPtr = std::shared_ptr<CMessageServiceDispatcher>;
