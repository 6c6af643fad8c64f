#pragma once
// The machine's global IP parameters: its DNS servers in order and its primary DNS domain.
// Safe from any thread.
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform {

struct NetworkParams {
    std::vector<std::string> dnsServers; // dotted addresses, in the order the resolver uses them
    std::string domainName;              // primary DNS domain; empty when none
};

// Reads the effective resolver configuration. Empty pointer (and an error record) on failure.
std::shared_ptr<NetworkParams> GetNetworkParamsInfo();

} // namespace zarv::platform
