#pragma once
// The envelope of every message between the service and the tray: a type code and at most one
// payload. Built, sent and dropped by one thread; the payload is shared, not copied, when the
// message is built from settings.
#include "common/config/Settings.h"
#include "common/ipc/MessageData.h"
#include "common/net/NetworkDynamicInfo.h"

#include <cstdint>
#include <memory>

enum MessageType : int32_t {
    MSG_NONE = 0,            // default-constructed envelope, never sent
    MSG_STOP = 1,            // service -> tray: quit
    MSG_STOP_RESPONSE = 2,   // tray -> service: quitting
    MSG_NOTIFY_INFO = 3,     // service -> tray: CMessageInfoData
    MSG_QUERY_INFO = 4,      // tray -> service: send settings and status
    MSG_MODIFY_SETTINGS = 5, // both ways: CSettings
    MSG_CHECK_UPDATE = 6,    // service -> tray: run an unattended update check
};

class CMessageBase {
public:
    // MSG_NONE without payload; the sender sets the type.
    CMessageBase() = default;
    // MSG_MODIFY_SETTINGS carrying this very settings object; a null pointer leaves MSG_NONE.
    explicit CMessageBase(const CSettingsPtr& settings);
    // MSG_NOTIFY_INFO carrying a copy of the snapshot and the status; no payload for a null
    // snapshot (the type is still MSG_NOTIFY_INFO).
    CMessageBase(const CNetworkDynamicInfoPtr& info, int32_t status);
    virtual ~CMessageBase() = default;

    CMessageBase(const CMessageBase&) = default;
    CMessageBase& operator=(const CMessageBase&) = default;
    CMessageBase(CMessageBase&&) = default;
    CMessageBase& operator=(CMessageBase&&) = default;

    // The payload as the class the receiver expects for the type code; null when it is absent
    // or of another class.
    template <class T>
    std::shared_ptr<T> DataAs() const
    {
        return std::dynamic_pointer_cast<T>(data);
    }

    int32_t type = MSG_NONE;
    std::shared_ptr<CMessageData> data;
};
