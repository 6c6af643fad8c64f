#pragma once
// A wireless notification as the change receivers get it: the notification code, the interface
// it is about and, for connection notifications, the SSID and reason code. Plain records;
// passed by reference and valid only during the call.
#include <cstdint>
#include <optional>
#include <string>

// An interface GUID in its binary layout.
struct InterfaceGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    // Registry form, as adapter map keys are written: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
    // upper case.
    std::wstring ToString() const;
    // Parses the registry form (either letter case). False, leaving `out` alone, otherwise.
    static bool FromString(const std::wstring& text, InterfaceGuid& out);

    bool operator==(const InterfaceGuid& o) const;
    bool operator!=(const InterfaceGuid& o) const { return !(*this == o); }
};

struct WlanConnectionData {
    static constexpr uint32_t kMaxSsidLength = 32;
    uint32_t ssidLength = 0;          // bytes of `ssid` in use, at most 32
    uint8_t ssid[kMaxSsidLength] = {};
    uint32_t reasonCode = 0;          // 0: success
};

struct WlanNotification {
    static constexpr uint32_t kConnectionComplete = 10;
    static constexpr uint32_t kDisconnected = 21;

    uint32_t code = 0; // other codes pass through unchanged
    InterfaceGuid interfaceGuid;
    std::optional<WlanConnectionData> connection; // present for connection notifications
};
