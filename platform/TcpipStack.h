#pragma once
// The TCP/IP stack's view of the per-adapter parameters in the registry: it is told to reread an
// adapter's parameters, and the system resolver's cache can be flushed.
// Implementations are safe from any thread.
#include <cstdint>
#include <memory>
#include <string>

namespace zarv::platform {

class IRegistry;
class IAdapters;

// Parent key of the per-adapter TCP/IP parameters; the adapter's GUID string follows.
inline const std::wstring kTcpipInterfacesKey = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

// Reads a string value ("NameServer", say) of the adapter's TCP/IP parameters key. 0 and the
// text, or the registry's code (2 when the key or the value is missing) and an empty text.
uint32_t ReadAdapterValue(IRegistry& registry, const std::wstring& guid, const std::wstring& name, std::wstring& text);

class ITcpipStack {
public:
    virtual ~ITcpipStack() = default;

    // Makes the stack apply the adapter's current parameters (its "NameServer" value).
    // 0 on success, otherwise a Windows error code.
    virtual uint32_t NotifyConfigChange(const std::wstring& guid) = 0;

    // Drops cached name lookups of the system resolver. 0 on success (also when there is no
    // cache to flush), otherwise a Windows error code.
    virtual uint32_t FlushResolverCache() = 0;
};

} // namespace zarv::platform
