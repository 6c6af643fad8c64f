/*
 * Writes the servers as one comma-separated NameServer string in the adapter's interface key, then
 * applies and flushes.
 */
#include "service/redirect/NetworkEditorReg.h"

#include "platform/WinError.h"

uint32_t CNetworkEditorReg::SetDns(const std::wstring& guid, const std::wstring& first, const std::wstring& second)
{
    std::unique_ptr<zarv::platform::IRegistryKey> key;
    uint32_t rc = platform_.registry->OpenKey(zarv::platform::kTcpipInterfacesKey + guid,
                                              zarv::platform::RegAccess::Write, key);
    if (rc != zarv::platform::kErrorSuccess)
        return rc;
    std::wstring value = first;
    if (!second.empty())
        value += L"," + second;
    rc = key->SetString(L"NameServer", value);
    // The key is released before the stack is asked to reread the adapter's parameters.
    key.reset();
    if (rc != zarv::platform::kErrorSuccess)
        return rc;
    return ApplyAndFlush(guid);
}
