#pragma once
// What the installed service runs against in a CloudNet: zarv-cloud's scenario (connection test,
// the external address query, a known location for the external address, a resolver answering
// one name) and a config.ini with short probe timeouts pointing at it. Shared by the
// integration tests and the benchmarks.
#include <string>

namespace zarv::test {

inline constexpr const char* kServiceCloudExternal = "203.0.113.5";
inline constexpr const char* kServiceCloudName = "portal.example"; // not a name the resolver keeps to itself
inline constexpr const char* kServiceCloudAnswer = "198.51.100.77";

// `faults` is a JSON array.
inline std::string ServiceCloudScenario(const std::string& faults = "[]")
{
    const std::string external = kServiceCloudExternal;
    return std::string(R"({
      "listeners": [
        {"protocol": "http", "address": "192.0.2.80", "port": 80},
        {"protocol": "http", "address": "198.51.100.10", "port": 80},
        {"protocol": "dns", "address": "198.51.100.10", "port": 53}],
      "host": "zarv.example", "addresses": ["198.51.100.10"],
      "externalAddress": ")") + external + R"(",
      "zones": [")" + kServiceCloudName + R"("], "zoneAddress": ")" + kServiceCloudAnswer + R"(",
      "locations": [{"address": ")" + external + R"(", "key": "K1", "id": 42, "status": 200}],
      "faults": )" + faults + "}";
}

// `bypass` is the BypassIPs list; `locationKey` the configured key.
inline std::string ServiceCloudConfig(const std::string& bypass = "", const std::string& locationKey = "")
{
    return "[ApplicationSettings]\nInternetProbeTimeout=2\nInternetProbeInterval=5\nIPProbeTimeout=2\n"
           "IPProbeInterval=5\nLogDebug=true\n[OSNServerInfoSection]\nOSNServerUrl=http://zarv.example\n"
           "LocationKey=" + locationKey + "\n[BypassIPs]\nIPList=" + bypass +
           "\n[UnboundInfoSection]\nDNSResolver=198.51.100.10\n";
}

} // namespace zarv::test
