#pragma once
// Stand-ins for the parts of the adapter DNS platform that cannot be driven in a unit test:
// the adapter list, the stack notification and the management interface. The registry is the
// real stand-in in a scratch root. Not thread-safe; tests use them from one thread.
#include "platform/Adapters.h"
#include "platform/DnsSearchOrder.h"
#include "platform/Registry.h"
#include "platform/TcpipStack.h"
#include "platform/WinError.h"

#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

class FakeAdapters : public zarv::platform::IAdapters {
public:
    std::vector<zarv::platform::NetAdapter> list;
    bool fail = false;

    bool ListAdapters(std::vector<zarv::platform::NetAdapter>& out, std::string& error) override
    {
        if (fail) {
            error = "netlink unavailable";
            return false;
        }
        out = list;
        return true;
    }
    std::wstring FriendlyName(const std::wstring& guid) override
    {
        for (const auto& a : list)
            if (a.guid == guid)
                return a.name;
        return {};
    }
};

class FakeTcpipStack : public zarv::platform::ITcpipStack {
public:
    std::vector<std::wstring> notified;
    int flushes = 0;
    uint32_t notifyResult = 0;
    uint32_t flushResult = 0;

    uint32_t NotifyConfigChange(const std::wstring& guid) override
    {
        notified.push_back(guid);
        return notifyResult;
    }
    uint32_t FlushResolverCache() override
    {
        ++flushes;
        return flushResult;
    }
};

// Behaves as the management interface of a machine where it is (un)available: when available it
// records the servers in the adapter's "NameServer" value, as the system does, and answers
// `returnValue`.
class FakeDnsSearchOrder : public zarv::platform::IDnsSearchOrder {
public:
    explicit FakeDnsSearchOrder(std::shared_ptr<zarv::platform::IRegistry> registry) : registry_(std::move(registry)) {}

    bool available = false;
    uint32_t returnValue = 0;
    std::vector<std::vector<std::wstring>> calls;

    uint32_t SetDnsServerSearchOrder(const std::wstring& guid, const std::vector<std::wstring>& servers) override
    {
        calls.push_back(servers);
        if (!available)
            return zarv::platform::kWbemInvalidNamespace;
        std::wstring joined;
        for (const auto& s : servers)
            joined += (joined.empty() ? L"" : L",") + s;
        std::unique_ptr<zarv::platform::IRegistryKey> key;
        if (registry_->OpenKey(zarv::platform::kTcpipInterfacesKey + guid, zarv::platform::RegAccess::Write, key) != 0)
            return zarv::platform::kWbemFailed;
        key->SetString(L"NameServer", joined);
        return returnValue;
    }

private:
    std::shared_ptr<zarv::platform::IRegistry> registry_;
};

} // namespace zarv::test
