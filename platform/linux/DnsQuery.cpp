#include "platform/DnsQuery.h"

#include "platform/Log.h"
#include "platform/NetworkParams.h"
#include "platform/WinError.h"
#include "platform/linux/DnsMessage.h"
#include "platform/linux/ResolvConf.h"
#include "platform/linux/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace zarv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Largest reply read; a longer datagram is cut and then fails to parse as a bad reply.
constexpr size_t kMaxReply = 4096;

// "a.b.c.d" or "a.b.c.d:port".
bool ParseServer(const std::string& text, uint16_t defaultPort, sockaddr_in& out)
{
    std::string host = text;
    unsigned long port = defaultPort;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        port = std::stoul(digits);
        if (port == 0 || port > 65535)
            return false;
    }
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return IsDottedIpv4(host) && ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

std::string ServerText(const sockaddr_in& server)
{
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &server.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(server.sin_port));
}

uint16_t RandomId()
{
    uint16_t id = 0;
    if (::getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id))
        return id;
    static thread_local std::mt19937 fallback{std::random_device{}()};
    return static_cast<uint16_t>(fallback());
}

// One server: 0 with the address, a DNS result code from its reply, or 1460 when it gave no
// usable answer before `deadline` (also when it refused the datagram).
uint32_t AskServer(const sockaddr_in& server, const std::string& name, Clock::time_point deadline,
                   std::string& address)
{
    const linuxos::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.Get() < 0)
        return WinErrorFromErrno(errno);
    // Connected: the kernel drops datagrams from any other address and port, and the source
    // port is picked at random.
    if (::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return kErrorTimeout;
    const uint16_t id = RandomId();
    const std::string query = BuildDnsQuery(id, name, kDnsTypeA);
    if (::send(sock.Get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
        return kErrorTimeout;

    uint8_t buffer[kMaxReply];
    for (;;) {
        // Rounded up, so the wait never ends before the deadline and the next server is never
        // asked with a sliver of the total time left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return kErrorTimeout;
        pollfd p{sock.Get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready < 0 && errno != EINTR)
            return kErrorTimeout;
        if (ready <= 0)
            continue;
        const ssize_t n = ::recv(sock.Get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return kErrorTimeout; // ICMP unreachable and the like: nobody answers there
        }
        DnsMessage reply;
        const DnsParse parsed = ParseDnsMessage(buffer, static_cast<size_t>(n), reply);
        if (parsed == DnsParse::BadHeader || !AnswersQuery(reply, id, name, kDnsTypeA)) {
            // Not the reply to this question: keep waiting for it.
            ZLOG(debug) << "DNS query for " << name << " ignored a datagram that does not answer it";
            continue;
        }
        if (parsed == DnsParse::BadRecords)
            return kDnsErrorBadPacket;
        return FirstARecord(reply, address);
    }
}

// Whether another server may know better than this result.
bool TryNextServer(uint32_t result)
{
    if (result == kErrorTimeout || result == kDnsErrorBadPacket)
        return true;
    if (result > kDnsErrorRcodeBase && result <= kDnsErrorRcodeBase + 15)
        return result != kDnsErrorRcodeBase + kDnsRcodeNxDomain;
    return false;
}

class CUdpDnsQuery : public IDnsQuery {
public:
    explicit CUdpDnsQuery(DnsQueryLimits limits) : limits_(limits) {}

    uint32_t QueryA(const std::string& name, const std::vector<std::string>& servers, std::string& address) override
    {
        address.clear();
        std::string wire;
        if (name.empty() || !EncodeDnsName(name, wire) || wire.size() <= 1)
            return kErrorInvalidName;

        std::vector<sockaddr_in> targets;
        if (servers.empty()) {
            const auto params = GetNetworkParamsInfo();
            if (params) {
                for (const auto& s : params->dnsServers) {
                    sockaddr_in sa{};
                    if (ParseServer(s, limits_.port, sa))
                        targets.push_back(sa);
                }
            }
            if (targets.empty())
                return kDnsErrorNoDnsServers;
        } else {
            for (const auto& s : servers) {
                sockaddr_in sa{};
                if (!ParseServer(s, limits_.port, sa))
                    return kErrorInvalidParameter;
                targets.push_back(sa);
            }
        }

        const auto end = Clock::now() + limits_.total;
        uint32_t result = kErrorTimeout;
        for (const auto& server : targets) {
            const auto now = Clock::now();
            if (now >= end)
                break;
            const uint32_t r = AskServer(server, name, std::min(now + limits_.perServer, end), address);
            if (!TryNextServer(r))
                return r;
            ZLOG(debug) << "DNS query for " << name << " to " << ServerText(server) << " gave " << r;
            // A server that answered badly says more than one that stayed silent.
            if (r != kErrorTimeout || result == kErrorTimeout)
                result = r;
        }
        address.clear();
        return result;
    }

private:
    const DnsQueryLimits limits_;
};

} // namespace

std::shared_ptr<IDnsQuery> CreateDnsQuery(DnsQueryLimits limits)
{
    return std::make_shared<CUdpDnsQuery>(limits);
}

} // namespace zarv::platform
