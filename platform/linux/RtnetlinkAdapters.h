#pragma once
// Adapters from an rtnetlink link dump, with driver and address kind from sysfs. Every call
// opens its own netlink socket, so the object is safe from any thread.
#include "platform/Adapters.h"
#include "platform/linux/LinkMessages.h"

#include <filesystem>
#include <memory>

namespace zarv::platform {

class CRtnetlinkAdapters : public IAdapters {
public:
    // `sysClassNet` is the sysfs folder of network interfaces ("/sys/class/net").
    CRtnetlinkAdapters(std::shared_ptr<IRegistry> registry, std::filesystem::path sysClassNet);

    bool ListAdapters(std::vector<NetAdapter>& out, std::string& error) override;
    std::wstring FriendlyName(const std::wstring& guid) override;

    // The raw link dump of the calling thread's network namespace.
    static bool DumpLinks(std::vector<LinkRecord>& links, std::string& error);

private:
    std::shared_ptr<IRegistry> registry_;
    std::filesystem::path sysClassNet_;
};

} // namespace zarv::platform
