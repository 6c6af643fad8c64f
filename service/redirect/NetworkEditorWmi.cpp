#include "service/redirect/NetworkEditorWmi.h"

uint32_t CNetworkEditorWmi::SetDns(const std::wstring& guid, const std::wstring& first, const std::wstring& second)
{
    std::vector<std::wstring> servers;
    if (!first.empty())
        servers.push_back(first);
    if (!second.empty())
        servers.push_back(second);
    const uint32_t rc = platform_.dnsSearchOrder->SetDnsServerSearchOrder(guid, servers);
    // The stack is told either way; only the search order's own result counts.
    ApplyAndFlush(guid);
    return rc;
}
