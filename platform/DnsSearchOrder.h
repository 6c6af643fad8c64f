#pragma once
// The system management interface's way of setting an adapter's DNS servers (a configured
// search order that the system records and applies itself). Implementations are safe from any
// thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform {

class IRegistry;
class IAdapters;

class IDnsSearchOrder {
public:
    virtual ~IDnsSearchOrder() = default;

    // Sets the adapter's DNS servers in order; an empty list makes the adapter obtain them
    // automatically. 0 on success; kWbemInvalidNamespace when the management interface is not
    // available; any other value is a failure.
    virtual uint32_t SetDnsServerSearchOrder(const std::wstring& guid, const std::vector<std::wstring>& servers) = 0;
};

} // namespace zarv::platform
