#pragma once
// Settings model over config.ini. Safe from any thread: every getter takes the object's lock
// shared, every setter and tree replacement takes it exclusive. A sequence of calls is not
// atomic as a whole.
#include "common/ipc/MessageData.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Section and key names, shared by both programs.
namespace zarv::keys {
inline constexpr const char* kApplicationSection = "ApplicationSettings";
inline constexpr const char* kInternetProbeTimeout = "InternetProbeTimeout";
inline constexpr const char* kInternetProbeInterval = "InternetProbeInterval";
inline constexpr const char* kIPProbeTimeout = "IPProbeTimeout";
inline constexpr const char* kIPProbeInterval = "IPProbeInterval";
inline constexpr const char* kCreateUserInterval = "CreateUserInterval";
inline constexpr const char* kStopUnbound = "StopUnbound";
inline constexpr const char* kTestMode = "TestMode";
inline constexpr const char* kForwardDomain = "ForwardDomain";
inline constexpr const char* kTrayType = "TrayType";
inline constexpr const char* kLogDebug = "LogDebug";
inline constexpr const char* kServerInfoSection = "OSNServerInfoSection";
inline constexpr const char* kRPCPort = "RPCPort";
inline constexpr const char* kLocationKey = "LocationKey";
inline constexpr const char* kServerUrl = "OSNServerUrl";
inline constexpr const char* kBypassSection = "BypassIPs";
inline constexpr const char* kIPList = "IPList";
inline constexpr const char* kUnboundSection = "UnboundInfoSection";
inline constexpr const char* kDNSResolver = "DNSResolver";
inline constexpr const char* kDynamicForwardZones = "DynamicForwardZones";
} // namespace zarv::keys

class CSettings : public CMessageData {
public:
    using Tree = boost::property_tree::ptree;

    explicit CSettings(const std::wstring& configPath);
    ~CSettings() override;
    CSettings(const CSettings&) = delete;
    CSettings& operator=(const CSettings&) = delete;

    bool Load(bool verbose);
    bool Save(); // false when the file could not be written (the old file is kept)
    // Applies `change` (setters of this object) and saves, with no Load in between that could
    // put the file's older values back before they are written.
    bool ChangeAndSave(const std::function<void(CSettings&)>& change);
    void Print();

    unsigned GetInternetProbeTimeout();
    unsigned GetInternetProbeInterval();
    unsigned GetIPProbeTimeout();
    unsigned GetIPProbeInterval();
    unsigned GetCreateUserInterval();
    unsigned GetTrayType();
    unsigned GetRPCPort();
    bool IsStopUnbound();
    bool IsTestMode();
    bool IsForwardDomain();
    bool IsLogDebug();
    std::string GetLocationKey();
    std::string GetServerUrl();
    std::string GetDNSResolver();
    std::string GetDynamicForwardZones();
    std::set<std::string> GetBypassIPs();
    std::vector<std::string> GetDNSResolverList();
    std::set<std::string> GetDynamicForwardZoneSet();

    void SetInternetProbeTimeout(unsigned value);
    void SetIPProbeTimeout(unsigned value);
    void SetLocationKey(const std::string& value);
    void SetTrayType(unsigned value);
    void SetLogDebug(bool value);

    // Used by the message codec: the path the object was built with, a copy of the tree taken
    // under the lock, and replacement of the whole tree.
    const std::wstring& GetConfigPath() const { return configPath; }
    Tree GetTree();
    void SetTree(Tree newTree);

private:
    template <typename T>
    T Read(const char* section, const char* key, T fallback);

    bool SaveLocked();

    Tree tree;
    boost::shared_mutex lock; // guards tree
    // Orders a Load's read of the file and replacement of the tree against a change and its
    // save; taken before `lock`, never after it.
    std::mutex fileLock;
    const std::wstring configPath;
};

using CSettingsPtr = std::shared_ptr<CSettings>;

// The classification of a reloaded file against the settings in force; a null current object
// counts as changed.
bool ProbeSettingsChanged(const CSettingsPtr& current, const CSettingsPtr& fresh);
bool LocationSettingsChanged(const CSettingsPtr& current, const CSettingsPtr& fresh);

// Whether an external IPv4 address is on the bypass list, exactly or inside a range entry.
bool IsBypassAddress(const CSettingsPtr& settings, const std::string& address);

// Dotted IPv4 text to a number, leniently: each part's leading digits, low 8 bits kept.
uint32_t IpToUint32(const std::string& address);
