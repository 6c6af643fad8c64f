#pragma once
// Wireless interfaces: which there are, whether each is connected, and notifications when that
// changes. Codes are the WLAN API's: state 1 connected, 4 disconnected; notification 10
// connection complete (with connection data, reason 0), 21 disconnected (no connection data:
// the network's name is not known here).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform {

inline constexpr uint32_t kWlanStateConnected = 1;
inline constexpr uint32_t kWlanStateDisconnected = 4;
inline constexpr uint32_t kWlanConnectionComplete = 10;
inline constexpr uint32_t kWlanDisconnected = 21;

struct WlanInterfaceInfo {
    std::wstring guid;        // the adapter's GUID string, as the adapter list has it
    std::wstring description;
    uint32_t state = kWlanStateDisconnected;
};

struct WlanEvent {
    uint32_t code = 0;
    std::wstring interfaceGuid;
    bool hasConnectionData = false;
    uint32_t reasonCode = 0;   // with connection data; 0 success
    std::vector<uint8_t> ssid; // with connection data; at most 32 bytes, empty when unknown
};

using WlanCallback = std::function<void(const WlanEvent&)>;

// An open client. Its operations are used by one thread at a time, never from inside the
// callback. Destroying it removes the registration first.
class IWlanClient {
public:
    virtual ~IWlanClient() = default;

    // The wireless interfaces, in interface index order. 0 or a Windows code.
    virtual uint32_t EnumInterfaces(std::vector<WlanInterfaceInfo>& out) = 0;

    // Registers `callback` for the notifications of every source; it runs on the client's own
    // thread, one call at a time. An empty callback removes the registration, and returns once
    // no call is running any more. 0 or a Windows code.
    virtual uint32_t RegisterNotification(WlanCallback callback) = 0;
};

// Opens clients; safe from any thread.
class IWlan {
public:
    virtual ~IWlan() = default;

    // Opens a client. 0, or a Windows code and a reason (no wireless support readable).
    virtual uint32_t Open(std::unique_ptr<IWlanClient>& out, std::string& error) = 0;
};

} // namespace zarv::platform
