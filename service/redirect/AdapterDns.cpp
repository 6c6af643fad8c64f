#include "service/redirect/AdapterDns.h"

#include "common/config/Logging.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "service/redirect/NetworkEditorReg.h"
#include "service/redirect/NetworkEditorWmi.h"

#include <algorithm>

namespace zp = zarv::platform;

namespace {

const wchar_t kNameServer[] = L"NameServer";
const wchar_t kDnsBackup[] = L"DnsBackup";
const char kDefaultResolverAddress[] = "127.0.0.3";

std::wstring AdapterKey(const std::wstring& guid)
{
    return zp::kTcpipInterfacesKey + guid;
}

std::string ForLog(const std::wstring& servers)
{
    return servers.empty() ? std::string("Obtain automatically") : zarv::text::WideToUtf8(servers);
}

} // namespace

std::vector<std::wstring> SplitServerList(const std::wstring& text)
{
    std::vector<std::wstring> parts;
    if (text.empty())
        return {L""};
    auto isSeparator = [](wchar_t c) { return c == L',' || c == L' '; };
    size_t pos = 0;
    for (;;) {
        size_t end = pos;
        while (end < text.size() && !isSeparator(text[end]))
            ++end;
        parts.push_back(text.substr(pos, end - pos));
        if (end == text.size())
            break;
        // "8.8.8.8, 8.8.4.4" names two servers, not three: a run of separators counts once.
        while (end < text.size() && isSeparator(text[end]))
            ++end;
        pos = end;
    }
    return parts;
}

bool HasDnsBackup(const zp::Facilities& platform, const std::wstring& guid)
{
    std::unique_ptr<zp::IRegistryKey> key;
    if (platform.registry->OpenKey(AdapterKey(guid), zp::RegAccess::Read, key) != zp::kErrorSuccess)
        return false;
    uint32_t size = 0;
    return key->GetString(kDnsBackup, nullptr, size) != zp::kErrorFileNotFound;
}

uint32_t ReadDnsBackup(const zp::Facilities& platform, const std::wstring& guid, std::wstring& text)
{
    return zp::ReadAdapterValue(*platform.registry, guid, kDnsBackup, text);
}

std::wstring ReadNameServer(const zp::Facilities& platform, const std::wstring& guid)
{
    std::wstring text;
    zp::ReadAdapterValue(*platform.registry, guid, kNameServer, text);
    return text;
}

uint32_t SetAdapterDns(const zp::Facilities& platform, const CAdapterInfo& adapter, const std::wstring& first,
                       const std::wstring& second, bool backup)
{
    if (backup && !HasDnsBackup(platform, adapter.guid)) {
        // Taken once: a later redirection must not replace the user's servers with ours.
        std::wstring current;
        uint32_t rc = zp::ReadAdapterValue(*platform.registry, adapter.guid, kNameServer, current);
        // Servers that cannot be read must not be saved as "obtain automatically" and then
        // overwritten: the adapter is left alone instead. A missing value is a DHCP adapter.
        if (rc != zp::kErrorSuccess && rc != zp::kErrorFileNotFound)
            return rc;
        std::unique_ptr<zp::IRegistryKey> key;
        rc = platform.registry->OpenKey(AdapterKey(adapter.guid), zp::RegAccess::Write, key);
        if (rc == zp::kErrorSuccess)
            rc = key->SetString(kDnsBackup, current);
        if (rc != zp::kErrorSuccess)
            return rc;
    }

    const std::wstring before = ReadNameServer(platform, adapter.guid);
    const char* method = "Through WMI.";
    uint32_t rc = CNetworkEditorWmi(platform).SetDns(adapter.guid, first, second);
    if (rc != 0) {
        rc = CNetworkEditorReg(platform).SetDns(adapter.guid, first, second);
        method = "Through modifying registry.";
    }
    if (rc == 0) {
        const std::wstring after = ReadNameServer(platform, adapter.guid);
        ZLOG(info) << "*" << zarv::text::WideToUtf8(adapter.friendlyName) << "*";
        ZLOG(info) << "From " << ForLog(before) << " to " << ForLog(after) << "; " << method;
    }
    return rc;
}

uint32_t RevertAdapterDns(const zp::Facilities& platform, const CAdapterInfo& adapter,
                          const ResolverAddressSource& resolverAddresses)
{
    if (!HasDnsBackup(platform, adapter.guid)) {
        ZLOG(info) << "*" << zarv::text::WideToUtf8(adapter.friendlyName) << "*";
        ZLOG(info) << "There is no modify record, no need to revert.";
    }
    std::wstring backup;
    uint32_t rc = ReadDnsBackup(platform, adapter.guid, backup);
    if (rc != zp::kErrorSuccess)
        return rc;

    const std::vector<std::wstring> parts = SplitServerList(backup);
    // Asked only now: the resolver is asked through its control tool. When it cannot answer
    // (stopped, not installed), its own address is still kept out of the restored list:
    // pointing an adapter back at a resolver that is not running would leave it without DNS.
    std::vector<std::string> listening;
    if (resolverAddresses)
        listening = resolverAddresses();
    if (listening.empty())
        listening.emplace_back(kDefaultResolverAddress);
    // A backup taken while the adapter already pointed at the local resolver must not send it back there.
    auto restorable = [&](const std::wstring& server) {
        const std::string narrow = zarv::text::WideToUtf8(server);
        return std::find(listening.begin(), listening.end(), narrow) == listening.end() ? server : std::wstring();
    };
    const std::wstring first = restorable(parts[0]);
    const std::wstring second = parts.size() > 1 ? restorable(parts[1]) : std::wstring();

    rc = SetAdapterDns(platform, adapter, first, second, false);
    if (rc != 0)
        return rc;
    std::unique_ptr<zp::IRegistryKey> key;
    rc = platform.registry->OpenKey(AdapterKey(adapter.guid), zp::RegAccess::Write, key);
    if (rc != zp::kErrorSuccess)
        return rc;
    return key->DeleteValue(kDnsBackup);
}

AdapterMap GetAdapters(const zp::Facilities& platform)
{
    AdapterMap map;
    GetAdapters(platform, map);
    return map;
}

bool GetAdapters(const zp::Facilities& platform, AdapterMap& out)
{
    std::vector<zp::NetAdapter> list;
    std::string error;
    if (!platform.adapters->ListAdapters(list, error)) {
        ZLOG(error) << "Failed to list the network adapters: " << error;
        return false;
    }
    AdapterMap map;
    for (const auto& a : list)
        map.emplace(a.guid, CAdapterInfo{a.guid, a.name, a.description});
    out = std::move(map);
    return true;
}
