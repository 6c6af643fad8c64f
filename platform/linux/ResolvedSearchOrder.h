#pragma once
// The DNS search order through systemd-resolved's per-link DNS ("resolvectl dns <link> ...").
// Whether resolved runs is decided on first use and kept, like a management connection that is
// made once; without it every call reports the namespace as unavailable, so the caller falls
// back to the registry. On success the servers are also recorded as the adapter's "NameServer",
// as the system does. Safe from any thread.
#include "platform/Adapters.h"
#include "platform/DnsSearchOrder.h"
#include "platform/ProcessLauncher.h"
#include "platform/Registry.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::platform {

// Whether systemd-resolved serves the machine below `root`.
bool ResolvedRuns(const std::filesystem::path& root);

// Runs "resolvectl" with these arguments and a time limit; true when it exited with 0.
bool RunResolvectl(IProcessLauncher& launcher, const std::vector<std::string>& args);

// Sets (or, for no servers, reverts to automatic) the per-link DNS of interface `link`.
// True when resolvectl did it.
bool ApplyLinkDns(IProcessLauncher& launcher, const std::string& link, const std::vector<std::string>& servers);

class CResolvedSearchOrder : public IDnsSearchOrder {
public:
    CResolvedSearchOrder(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                         std::function<bool()> resolvedRuns, std::shared_ptr<IProcessLauncher> launcher);

    uint32_t SetDnsServerSearchOrder(const std::wstring& guid, const std::vector<std::wstring>& servers) override;

private:
    std::shared_ptr<IRegistry> registry_;
    std::shared_ptr<IAdapters> adapters_;
    std::function<bool()> resolvedRuns_;
    std::shared_ptr<IProcessLauncher> launcher_;
    std::once_flag once_; // the availability check runs once
    bool available_ = false;
};

} // namespace zarv::platform
