/*
 * Thin layer over the adapter DNS helpers, bound to the facilities it holds.
 */
#include "service/redirect/NetworkManager.h"

uint32_t CNetworkManager::Redirect(const CAdapterInfo& adapter, const std::wstring& server)
{
    return SetAdapterDns(platform_, adapter, server, L"", true);
}

uint32_t CNetworkManager::Revert(const CAdapterInfo& adapter, const ResolverAddressSource& resolverAddresses)
{
    return RevertAdapterDns(platform_, adapter, resolverAddresses);
}

AdapterMap CNetworkManager::AdaptersWithBackup()
{
    AdapterMap present;
    AdapterMap out;
    // Without the adapter or registry facility, or when enumeration fails, the result is an empty
    // map rather than an error.
    if (!platform_.adapters || !platform_.registry || !GetAdapters(platform_, present))
        return out;
    for (const auto& [guid, adapter] : present)
        if (HasDnsBackup(platform_, guid))
            out.emplace(guid, adapter);
    return out;
}
