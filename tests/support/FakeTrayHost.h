#pragma once
// The application side of the tray window for the tests: settings the test sets, messages kept
// as they would travel (written and read back).
#include "common/ipc/MessageCodec.h"
#include "tray/core/TrayHost.h"

#include <vector>

namespace zarv::test {

class FakeTrayHost : public CTrayHost {
public:
    CSettingsPtr StoredSettings() override { return settings; }
    void Send(const CMessageBase& message) override
    {
        sent.push_back(CMessageCodec::Deserialize(CMessageCodec::Serialize(message)));
    }

    CSettingsPtr settings;
    std::vector<CMessageBase> sent;
};

// Settings as the service sends them: a display type and LogDebug.
inline CSettingsPtr TraySettings(unsigned trayType, bool logDebug = false)
{
    auto s = std::make_shared<CSettings>(L"/nonexistent/Ostrel Cloud Zarv/config.ini");
    s->SetTrayType(trayType);
    s->SetLogDebug(logDebug);
    return s;
}

} // namespace zarv::test
