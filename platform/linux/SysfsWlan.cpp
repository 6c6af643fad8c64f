#include "platform/linux/SysfsWlan.h"

#include "platform/WinError.h"

namespace zarv::platform {

CSysfsWlan::CSysfsWlan(std::filesystem::path sysClassNet, std::shared_ptr<IAdapterAddresses> adapters,
                       std::shared_ptr<INetworkChanges> changes)
    : sysClassNet_(std::move(sysClassNet)), adapters_(std::move(adapters)), changes_(std::move(changes))
{
}

uint32_t CSysfsWlan::Open(std::unique_ptr<IWlanClient>&, std::string& error)
{
    error = "not implemented";
    return kErrorInvalidFunction;
}

} // namespace zarv::platform
