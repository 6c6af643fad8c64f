/*
 * Wraps the product's DNS query for tests: one server and port, with a single time limit serving
 * both per-server and total.
 */
#include "support/DnsQueryClient.h"

#include "platform/DnsQuery.h"

namespace zarv::test {

std::string QueryA(const std::string& server, uint16_t port, const std::string& name, int timeoutMs)
{
    zarv::platform::DnsQueryLimits limits;
    limits.perServer = limits.total = std::chrono::milliseconds(timeoutMs);
    limits.port = port;
    std::string address;
    zarv::platform::CreateDnsQuery(limits)->QueryA(name, {server}, address);
    return address;
}

} // namespace zarv::test
