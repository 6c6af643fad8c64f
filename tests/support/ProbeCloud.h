#pragma once
// What the network probes check against in a CloudNet: zarv-cloud's connection test listener
// and its resolver, which answers the external address query, and settings with 1-s check
// timeouts that point the probes at it. Shared by the integration tests and the benchmarks.
#include "common/config/Settings.h"

#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

inline constexpr const char* kProbeCloudHost = "198.51.100.10";

// zarv-cloud's scenario with `faults` (a JSON array).
inline std::string ProbeCloudScenario(const std::string& faults)
{
    return std::string(R"({
      "listeners": [
        {"protocol": "http", "address": "192.0.2.80", "port": 80},
        {"protocol": "dns", "address": "198.51.100.10", "port": 53}],
      "host": "zarv.example", "addresses": ["198.51.100.10"],
      "faults": )") + faults + "}";
}

// The addresses the cloud's namespace holds for the scenario.
inline std::vector<std::string> ProbeCloudAddresses()
{
    return {"192.0.2.80", kProbeCloudHost};
}

inline CSettingsPtr ProbeSettings()
{
    auto settings = std::make_shared<CSettings>(L"/nonexistent/config.ini");
    CSettings::Tree tree;
    const std::string s = std::string(zarv::keys::kApplicationSection) + ".";
    tree.put(s + zarv::keys::kInternetProbeTimeout, "1");
    tree.put(s + zarv::keys::kIPProbeTimeout, "1");
    tree.put(std::string(zarv::keys::kServerInfoSection) + "." + zarv::keys::kServerUrl, "http://zarv.example");
    settings->SetTree(tree);
    return settings;
}

} // namespace zarv::test
