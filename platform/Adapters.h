#pragma once
// The machine's network adapters as the DNS editors see them. Implementations are safe from
// any thread.
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform {

class IRegistry;

struct NetAdapter {
    std::wstring guid;        // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", stable for the adapter
    std::wstring name;        // the connection (friendly) name
    std::wstring description; // hardware or driver description
    int index = 0;            // the system's interface index
};

class IAdapters {
public:
    virtual ~IAdapters() = default;

    // Every adapter with a connection name (on Linux: every non-loopback interface), in the
    // system's interface order. False and a reason when the system cannot be asked.
    virtual bool ListAdapters(std::vector<NetAdapter>& out, std::string& error) = 0;

    // The connection name of the adapter with this GUID; empty when there is none.
    virtual std::wstring FriendlyName(const std::wstring& guid) = 0;
};

} // namespace zarv::platform
