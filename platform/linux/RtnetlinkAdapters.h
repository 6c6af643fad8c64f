#pragma once
// Adapters from an rtnetlink link dump, with driver and address kind from sysfs. Every call
// opens its own netlink socket, in the calling thread's network namespace, so the object is
// safe from any thread.
#include "platform/Adapters.h"
#include "platform/linux/LinkMessages.h"
#include "platform/linux/NetlinkSocket.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace zarv::platform {

class CRtnetlinkAdapters : public IAdapters {
public:
    // Opens a route netlink socket for one dump; null and a reason when it cannot.
    using SocketSource = std::function<std::unique_ptr<linuxos::CNetlinkSocket>(std::string& error)>;

    // `sysClassNet` is the sysfs folder of network interfaces ("/sys/class/net").
    CRtnetlinkAdapters(std::shared_ptr<IRegistry> registry, std::filesystem::path sysClassNet, SocketSource openSocket);

    bool ListAdapters(std::vector<NetAdapter>& out, std::string& error) override;
    std::wstring FriendlyName(const std::wstring& guid) override;

private:
    bool DumpLinks(std::vector<LinkRecord>& links, std::string& error);

    std::shared_ptr<IRegistry> registry_;
    std::filesystem::path sysClassNet_;
    SocketSource openSocket_;
};

} // namespace zarv::platform
