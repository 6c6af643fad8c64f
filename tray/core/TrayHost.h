#pragma once
// What the tray window reaches through the application object: the settings last received and
// the sender. UI thread only.
#include "common/config/Settings.h"
#include "common/ipc/MessageBase.h"

class CTrayHost {
public:
    virtual ~CTrayHost() = default;
    // Null until the first settings arrived.
    virtual CSettingsPtr StoredSettings() = 0;
    virtual void Send(const CMessageBase& message) = 0;
};
