#include "common/config/Settings.h"

#include "common/config/Logging.h"
#include "platform/AtomicFile.h"
#include "platform/TextConv.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/thread/locks.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <type_traits>

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace zarv::keys;
using zarv::text::WideToUtf8;

// config.ini holds a few dozen keys; anything this large is not ours and is refused rather
// than parsed into memory.
constexpr std::streamoff kMaxConfigBytes = 4 * 1024 * 1024;

std::string Path(const char* section, const char* key)
{
    return std::string(section) + "." + key;
}

std::vector<std::string> SplitAll(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    boost::split(parts, text, [separator](char c) { return c == separator; });
    return parts;
}

unsigned InRangeOr(unsigned value, unsigned low, unsigned high, unsigned fallback)
{
    return (value < low || value > high) ? fallback : value;
}

// Why a tree cannot be written as INI text that reads back as the same tree, or nullptr.
// Trees loaded from disk always can; a tree that arrived from another process may hold names or
// values that would break the file apart (a line break in a value starts a new line, perhaps a
// new section) and make the next start run on defaults.
const char* NotWritableAsIni(const CSettings::Tree& tree)
{
    // The reader splits lines at '\n' only.
    auto badText = [](const std::string& t) { return t.find('\n') != std::string::npos; };
    auto badName = [&](const std::string& name) {
        return name.empty() || badText(name) || name != boost::algorithm::trim_copy(name)
            || name.find('=') != std::string::npos || name.front() == '[' || name.front() == ';' || name.front() == '#';
    };
    for (const auto& [name, node] : tree) {
        if (node.empty()) {
            // A key above the first section.
            if (badName(name))
                return "invalid key name";
            if (badText(node.data()))
                return "line break in a value";
            continue;
        }
        // Section names may be empty ("[]" reads as one) but end at the first ']'.
        if (badText(name) || name != boost::algorithm::trim_copy(name) || name.find(']') != std::string::npos)
            return "invalid section name";
        for (const auto& [keyName, key] : node) {
            if (badName(keyName))
                return "invalid key name";
            if (badText(key.data()))
                return "line break in a value";
            if (!key.empty())
                return "ptree is too deep";
        }
    }
    return nullptr;
}

const char* TrayTypeWord(unsigned type)
{
    switch (type) {
    case 0: return "Hide";
    case 1: return "Without Balloon";
    case 2: return "With Balloon";
    default: return "Unknown";
    }
}

} // namespace

CSettings::CSettings(const std::wstring& path) : configPath(path) {}

CSettings::~CSettings()
{
    ZLOG(debug) << "Destruction: CSettings";
}

bool CSettings::Load(bool verbose)
{
    std::lock_guard<std::mutex> fileGuard(fileLock);
    const std::string path = WideToUtf8(configPath);
    std::error_code ec;
    const bool exists = fs::exists(fs::path(path), ec);
    if (ec) {
        // Neither present nor missing as far as we can tell (a symlink loop, an unsearchable
        // folder): like an unreadable file, this must not reset everything to defaults.
        ZLOG(warning) << path << ": cannot open file (" << ec.message() << ")";
        return false;
    }

    std::ifstream file;
    if (exists && fs::is_regular_file(fs::path(path), ec))
        file.open(path, std::ios::in | std::ios::binary);
    if (exists && !file.is_open()) {
        // Present but unreadable (permissions, a folder in its place): resetting everything to
        // defaults would silently drop the location key and the bypass list, so the settings
        // in force stay, as for a malformed file.
        ZLOG(warning) << path << ": cannot open file";
        return false;
    }
    std::streamoff size = 0;
    if (file.is_open()) {
        file.seekg(0, std::ios::end);
        size = file.tellg();
        if (size == 0)
            return false;
        if (size > kMaxConfigBytes) {
            ZLOG(warning) << path << ": file too large (" << size << " bytes)";
            return false;
        }
        file.seekg(0, std::ios::beg);
    }

    if (verbose) {
        ZLOG(info) << "======== LOAD SETTINGS =======";
        ZLOG(info) << "Loading config file : " << path;
    }

    Tree fresh;
    if (file.is_open()) {
        try {
            pt::read_ini(file, fresh);
        } catch (const pt::ini_parser_error& e) {
            ZLOG(warning) << path << "(" << e.line() << "): " << e.message();
            return false;
        }
        if (file.bad()) {
            ZLOG(warning) << path << ": read error";
            return false;
        }
    }
    {
        std::lock_guard<boost::shared_mutex> guard(lock);
        tree.swap(fresh);
    }

    SetInternetProbeTimeout(GetInternetProbeTimeout());
    SetIPProbeTimeout(GetIPProbeTimeout());

    if (verbose)
        Print();
    return true;
}

bool CSettings::Save()
{
    std::lock_guard<std::mutex> fileGuard(fileLock);
    return SaveLocked();
}

bool CSettings::ChangeAndSave(const std::function<void(CSettings&)>& change)
{
    std::lock_guard<std::mutex> fileGuard(fileLock);
    change(*this);
    return SaveLocked();
}

bool CSettings::SaveLocked()
{
    const std::string path = WideToUtf8(configPath);
    ZLOG(info) << "======== SAVE SETTINGS =======";
    ZLOG(info) << "Saving config file : " << path;
    Print();

    std::ostringstream text;
    {
        boost::shared_lock<boost::shared_mutex> guard(lock);
        if (const char* reason = NotWritableAsIni(tree)) {
            ZLOG(warning) << path << ": " << reason;
            return false;
        }
        try {
            pt::write_ini(text, tree);
        } catch (const pt::ini_parser_error& e) {
            ZLOG(warning) << path << ": " << e.message();
            return false;
        }
    }
    std::string error;
    if (!zarv::platform::WriteFileAtomically(fs::path(path), text.str(), error)) {
        ZLOG(warning) << error;
        return false;
    }
    return true;
}

void CSettings::Print()
{
    ZLOG(info) << "stop unbound = " << (IsStopUnbound() ? 1 : 0);
    ZLOG(info) << "display type = " << TrayTypeWord(GetTrayType());
    ZLOG(info) << "log debug = " << (IsLogDebug() ? 1 : 0);
    ZLOG(info) << "internet probe timeout = " << GetInternetProbeTimeout();
    ZLOG(info) << "internet probe interval = " << GetInternetProbeInterval();
    ZLOG(info) << "ip  probe timeout = " << GetIPProbeTimeout();
    ZLOG(info) << "ip probe interval = " << GetIPProbeInterval();
    ZLOG(info) << "create user interval = " << GetCreateUserInterval();
    ZLOG(info) << "Test mode = " << (IsTestMode() ? 1 : 0);
    for (const auto& ip : GetBypassIPs())
        ZLOG(info) << "Allowed IP: " << ip;
    ZLOG(info) << "location key = " << GetLocationKey();
    ZLOG(info) << "OSN server url = " << GetServerUrl();
}

// Typed reads go through the tree's own translators: a value that does not convert completely
// gives the default.
template <typename T>
T CSettings::Read(const char* section, const char* key, T fallback)
{
    boost::shared_lock<boost::shared_mutex> guard(lock);
    const auto text = tree.get_optional<std::string>(Path(section, key));
    // The stream conversion would wrap "-1" round to 4294967295: a negative number is not an
    // unsigned one, so it reads as the default like any other text that does not convert.
    if (!text || (std::is_same<T, unsigned>::value && text->find('-') != std::string::npos))
        return fallback;
    return tree.get<T>(Path(section, key), fallback);
}

unsigned CSettings::GetInternetProbeTimeout()
{
    return InRangeOr(Read(kApplicationSection, kInternetProbeTimeout, 10u), 1, 60, 10);
}

unsigned CSettings::GetInternetProbeInterval()
{
    const unsigned v = Read(kApplicationSection, kInternetProbeInterval, 5u);
    return v < 3 ? 5 : v;
}

unsigned CSettings::GetIPProbeTimeout()
{
    return InRangeOr(Read(kApplicationSection, kIPProbeTimeout, 10u), 1, 60, 10);
}

unsigned CSettings::GetIPProbeInterval() { return Read(kApplicationSection, kIPProbeInterval, 5u); }
unsigned CSettings::GetCreateUserInterval() { return Read(kApplicationSection, kCreateUserInterval, 1u); }
unsigned CSettings::GetTrayType() { return Read(kApplicationSection, kTrayType, 1u); }
unsigned CSettings::GetRPCPort() { return Read(kServerInfoSection, kRPCPort, 0u); }
bool CSettings::IsStopUnbound() { return Read(kApplicationSection, kStopUnbound, false); }
bool CSettings::IsTestMode() { return Read(kApplicationSection, kTestMode, true); }
bool CSettings::IsForwardDomain() { return Read(kApplicationSection, kForwardDomain, false); }
bool CSettings::IsLogDebug() { return Read(kApplicationSection, kLogDebug, false); }
std::string CSettings::GetLocationKey() { return Read(kServerInfoSection, kLocationKey, std::string()); }
std::string CSettings::GetServerUrl() { return Read(kServerInfoSection, kServerUrl, std::string()); }
std::string CSettings::GetDNSResolver() { return Read(kUnboundSection, kDNSResolver, std::string()); }
std::string CSettings::GetDynamicForwardZones() { return Read(kUnboundSection, kDynamicForwardZones, std::string()); }

std::set<std::string> CSettings::GetBypassIPs()
{
    std::string raw;
    {
        boost::shared_lock<boost::shared_mutex> guard(lock);
        raw = tree.get<std::string>(Path(kBypassSection, kIPList), std::string());
    }
    auto parts = SplitAll(raw, ',');
    return std::set<std::string>(parts.begin(), parts.end());
}

std::vector<std::string> CSettings::GetDNSResolverList()
{
    std::vector<std::string> result;
    for (auto& part : SplitAll(GetDNSResolver(), ',')) {
        if (std::find(result.begin(), result.end(), part) == result.end())
            result.push_back(std::move(part));
    }
    return result;
}

std::set<std::string> CSettings::GetDynamicForwardZoneSet()
{
    std::string raw = GetDynamicForwardZones();
    raw.erase(std::remove(raw.begin(), raw.end(), ' '), raw.end());
    auto parts = SplitAll(raw, ';');
    return std::set<std::string>(parts.begin(), parts.end());
}

namespace {

// A key written above the first section with the name of one of our sections (say
// "ApplicationSettings=x") would get children from the setter, and a key with both a value and
// children cannot be written as INI: every later Save would fail and the location key would
// never reach the disk. Such a stray key is never read, so its value gives way to the section.
template <typename T>
void PutValue(CSettings::Tree& tree, const char* section, const char* key, const T& value)
{
    auto stray = tree.find(section);
    if (stray != tree.not_found() && stray->second.empty())
        stray->second.data().clear();
    tree.put(Path(section, key), value);
}

} // namespace

#define ZARV_PUT(section, key, value)                                   \
    do {                                                                \
        std::lock_guard<boost::shared_mutex> guard(lock);               \
        PutValue(tree, section, key, value);                            \
    } while (0)

void CSettings::SetInternetProbeTimeout(unsigned value) { ZARV_PUT(kApplicationSection, kInternetProbeTimeout, value); }
void CSettings::SetIPProbeTimeout(unsigned value) { ZARV_PUT(kApplicationSection, kIPProbeTimeout, value); }
void CSettings::SetLocationKey(const std::string& value) { ZARV_PUT(kServerInfoSection, kLocationKey, value); }
void CSettings::SetTrayType(unsigned value) { ZARV_PUT(kApplicationSection, kTrayType, value); }
void CSettings::SetLogDebug(bool value) { ZARV_PUT(kApplicationSection, kLogDebug, value); }

#undef ZARV_PUT

CSettings::Tree CSettings::GetTree()
{
    boost::shared_lock<boost::shared_mutex> guard(lock);
    return tree;
}

void CSettings::SetTree(Tree newTree)
{
    std::lock_guard<boost::shared_mutex> guard(lock);
    tree.swap(newTree);
}

bool ProbeSettingsChanged(const CSettingsPtr& current, const CSettingsPtr& fresh)
{
    if (!current)
        return true;
    if (!fresh)
        return false;
    return current->GetInternetProbeInterval() != fresh->GetInternetProbeInterval()
        || current->GetIPProbeInterval() != fresh->GetIPProbeInterval();
}

bool LocationSettingsChanged(const CSettingsPtr& current, const CSettingsPtr& fresh)
{
    if (!current)
        return true;
    if (!fresh)
        return false;
    const auto currentIps = current->GetBypassIPs();
    const auto freshIps = fresh->GetBypassIPs();
    if (currentIps.size() != freshIps.size())
        return true;
    for (const auto& ip : freshIps)
        if (currentIps.count(ip) == 0)
            return true;
    return current->GetServerUrl() != fresh->GetServerUrl()
        || current->GetLocationKey() != fresh->GetLocationKey()
        || current->IsTestMode() != fresh->IsTestMode()
        || current->IsForwardDomain() != fresh->IsForwardDomain()
        || current->GetDynamicForwardZones() != fresh->GetDynamicForwardZones()
        || current->GetDNSResolver() != fresh->GetDNSResolver()
        || current->GetRPCPort() != fresh->GetRPCPort();
}

namespace {

// One part of a dotted address: 1 or 2 digits, or 100..255 (so "01" is one, "001" is not).
bool IsOctetText(const std::string& t, size_t begin, size_t end)
{
    const size_t n = end - begin;
    if (n == 0 || n > 3)
        return false;
    for (size_t i = begin; i < end; ++i)
        if (t[i] < '0' || t[i] > '9')
            return false;
    if (n < 3)
        return true;
    return t[begin] == '1' || (t[begin] == '2' && (t[begin + 1] < '5' || (t[begin + 1] == '5' && t[begin + 2] <= '5')));
}

// Four such parts joined by single dots, nothing else. Written out by hand: the bypass test
// runs it twice per range entry.
bool IsDottedQuad(const std::string& t)
{
    size_t begin = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = part < 3 ? t.find('.', begin) : t.size();
        if (dot == std::string::npos || !IsOctetText(t, begin, dot))
            return false;
        begin = dot + 1;
    }
    return true;
}

} // namespace

uint32_t IpToUint32(const std::string& address)
{
    if (address.empty())
        return 0;
    uint32_t result = 0;
    int shift = 24;
    for (const auto& part : SplitAll(address, '.')) {
        uint32_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                break;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        // A fifth or later part would need a negative shift; it contributes nothing.
        if (shift >= 0)
            result |= (value & 0xFFu) << shift;
        shift -= 8;
    }
    return result;
}

bool IsBypassAddress(const CSettingsPtr& settings, const std::string& address)
{
    if (!settings)
        return false;
    const auto list = settings->GetBypassIPs();
    if (!address.empty() && list.count(address) != 0)
        return true;

    const uint32_t value = IpToUint32(address);
    for (const auto& entry : list) {
        // Exactly two halves around one '-'.
        const size_t dash = entry.find('-');
        if (dash == std::string::npos || entry.find('-', dash + 1) != std::string::npos)
            continue;
        const std::string first = entry.substr(0, dash);
        const std::string second = entry.substr(dash + 1);
        if (!IsDottedQuad(first) || !IsDottedQuad(second))
            continue;
        const uint32_t low = IpToUint32(first);
        const uint32_t high = IpToUint32(second);
        if (high >= low && low <= value && value <= high)
            return true;
    }
    return false;
}
