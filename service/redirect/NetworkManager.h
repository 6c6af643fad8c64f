#pragma once
// The executor's hands on the adapters: points one adapter's DNS at the local resolver (keeping
// a backup), restores it from the backup, and finds the adapters that still hold a backup on
// disk. Holds only the machine's facilities; called under the executor's execution lock.
#include "common/net/NetworkDynamicInfo.h"
#include "platform/Facilities.h"
#include "service/redirect/AdapterDns.h"

#include <cstdint>
#include <memory>
#include <string>

class CNetworkManager {
public:
    explicit CNetworkManager(zarv::platform::Facilities platform) : platform_(std::move(platform)) {}
    virtual ~CNetworkManager() = default;

    // One server, the backup of the adapter's own servers kept. 0 or the error code.
    virtual uint32_t Redirect(const CAdapterInfo& adapter, const std::wstring& server);
    // 0, 2 without a backup, or the error code.
    virtual uint32_t Revert(const CAdapterInfo& adapter, const ResolverAddressSource& resolverAddresses);
    // Present adapters whose backup is on disk: left by a run that ended without reverting, or
    // by a change that failed half-way.
    virtual AdapterMap AdaptersWithBackup();

private:
    zarv::platform::Facilities platform_;
};

using CNetworkManagerPtr = std::shared_ptr<CNetworkManager>;
