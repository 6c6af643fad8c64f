#pragma once
// A DNS question sent straight to given servers, bypassing every cache: the external address
// check asks the cloud's own resolvers who it is. Results in the DNS API's terms.
// Implementations are safe from any thread; a query blocks the calling thread for at most the
// total time limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform {

class IDnsQuery {
public:
    virtual ~IDnsQuery() = default;

    // Asks for the A record of `name` ("-.-", "zarv.example"). `servers` are dotted IPv4
    // addresses, optionally with ":port", asked in order; an empty list means the machine's
    // configured servers. On success returns 0 and `address` is the first A record of the
    // answer in dotted form. Otherwise `address` is empty and the result is
    //   9000 + rcode   the server answered with an error rcode (9003 no such name),
    //   9501           the answer holds no A record,
    //   9502           the reply answers the question but cannot be parsed,
    //   9852           no server to ask (none configured on the machine),
    //   1460           no server answered within the time limits,
    //   87             a server entry is not an IPv4 address (nothing is sent),
    //   123            `name` is not a valid DNS name.
    virtual uint32_t QueryA(const std::string& name, const std::vector<std::string>& servers,
                            std::string& address) = 0;
};

struct DnsQueryLimits {
    std::chrono::milliseconds perServer{2000}; // wait for one server before asking the next
    std::chrono::milliseconds total{5000};     // whole query, every server included
    uint16_t port = 53;                        // for server entries without ":port"
};

// Our own minimal UDP client: one connected socket per server with a random source port and a
// random id; datagrams that do not answer the question sent are ignored.
std::shared_ptr<IDnsQuery> CreateDnsQuery(DnsQueryLimits limits = {});

} // namespace zarv::platform
