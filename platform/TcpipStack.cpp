/*
 * Opens the adapter's key below kTcpipInterfacesKey for reading and reads one string value from
 * it.
 */
#include "platform/TcpipStack.h"

#include "platform/Registry.h"
#include "platform/WinError.h"

namespace zarv::platform {

uint32_t ReadAdapterValue(IRegistry& registry, const std::wstring& guid, const std::wstring& name, std::wstring& text)
{
    // Cleared first, so the text stays empty whenever an error code is returned.
    text.clear();
    std::unique_ptr<IRegistryKey> key;
    const uint32_t rc = registry.OpenKey(kTcpipInterfacesKey + guid, RegAccess::Read, key);
    if (rc != kErrorSuccess)
        return rc;
    return QueryString(*key, name, text);
}

} // namespace zarv::platform
