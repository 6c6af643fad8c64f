#pragma once
// Wireless interfaces from sysfs: a link is wireless when its folder has "wireless" or
// "phy80211". Connected is the link's connected state; its changes, seen through link change
// notifications, become the connection complete and disconnected notifications. Safe from any
// thread; a client is used as IWlanClient says.
#include "platform/AdapterAddresses.h"
#include "platform/NetworkChanges.h"
#include "platform/Wlan.h"

#include <filesystem>
#include <memory>

namespace zarv::platform {

class CSysfsWlan : public IWlan {
public:
    // `sysClassNet` is the sysfs folder of network interfaces ("/sys/class/net"); identities and
    // link states come from `adapters`, notifications from link changes of `changes`.
    CSysfsWlan(std::filesystem::path sysClassNet, std::shared_ptr<IAdapterAddresses> adapters,
               std::shared_ptr<INetworkChanges> changes);

    uint32_t Open(std::unique_ptr<IWlanClient>& out, std::string& error) override;

private:
    std::filesystem::path sysClassNet_;
    std::shared_ptr<IAdapterAddresses> adapters_;
    std::shared_ptr<INetworkChanges> changes_;
};

} // namespace zarv::platform
