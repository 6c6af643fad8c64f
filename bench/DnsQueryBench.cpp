// The direct DNS query ("-.-", A) to an in-process zarv-cloud on loopback, against a bare UDP
// round trip of the same query bytes on one connected socket: what the socket per query, the
// random id and the parsing cost on top of the network.
#include "platform/DnsQuery.h"
#include "platform/linux/DnsMessage.h"
#include "platform/linux/UniqueFd.h"
#include "testbed/ZarvCloud.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace {

using namespace zarv::testbed;

CZarvCloud& Cloud()
{
    static std::unique_ptr<CZarvCloud> cloud = [] {
        auto c = std::make_unique<CZarvCloud>(ZarvResolverScenario("127.0.0.1", 0, {}, ""));
        c->Start();
        return c;
    }();
    return *cloud;
}

void BM_DnsQueryRoundTrip(benchmark::State& state)
{
    const auto query = zarv::platform::CreateDnsQuery();
    const std::vector<std::string> servers = {"127.0.0.1:" + std::to_string(Cloud().Port(0))};
    std::string address;
    for (auto _ : state) {
        if (query->QueryA("-.-", servers, address) != 0) {
            state.SkipWithError("the query failed");
            break;
        }
        benchmark::DoNotOptimize(address);
    }
}
BENCHMARK(BM_DnsQueryRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_BareUdpRoundTrip(benchmark::State& state)
{
    const zarv::platform::linuxos::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = sock.Get();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(Cloud().Port(0));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        state.SkipWithError("no socket");
        return;
    }
    const std::string q = zarv::platform::BuildDnsQuery(0x5A17, "-.-", zarv::platform::kDnsTypeA);
    char buf[512];
    for (auto _ : state) {
        pollfd p{fd, POLLIN, 0};
        if (::send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size()) || ::poll(&p, 1, 2000) != 1 ||
            ::recv(fd, buf, sizeof buf, 0) <= 0) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_BareUdpRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace
