// The direct DNS query against in-process zarv-cloud resolvers on loopback: server order, which
// replies count, and the time limits (kept small through the constructor).
#include "platform/DnsQuery.h"
#include "platform/WinError.h"
#include "support/ScratchRoot.h"
#include "support/TestFiles.h"
#include "testbed/ZarvCloud.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zarv::platform;
using namespace zarv::testbed;
using Kind = ZarvFault::Kind;

// One resolver on 127.0.0.1 whose "-.-" answer names it.
struct Server {
    // Each resolver gets its own answer address, so the address QueryA returns tells which server
    // replied. A fault is added only for a kind other than None, so with the defaults the rcode is
    // never used and the server answers plainly.
    explicit Server(const std::string& answer, Kind fault = Kind::None, int rcode = 2, const std::string& source = {})
    {
        ZarvScenario s;
        ZarvListener dns;
        dns.protocol = ZarvListener::Protocol::Dns;
        s.listeners.push_back(dns);
        s.externalAddress = answer;
        if (fault != Kind::None) {
            ZarvFault f;
            f.kind = fault;
            f.rcode = rcode;
            f.source = source;
            s.faults.push_back(f);
        }
        cloud = std::make_unique<CZarvCloud>(s);
        cloud->Start();
    }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(cloud->Port(0)); }
    // Counts the DNS exchanges this resolver saw; the tests use it to prove whether, and how
    // often, the query reached a server.
    size_t Asked() const { return cloud->Exchanges(ZarvExchange::Dns); }
    std::unique_ptr<CZarvCloud> cloud;
};

// 300 ms per server keeps each dropped or ignored reply cheap, and 2 s in total leaves room for
// both servers of a case.
DnsQueryLimits Short()
{
    DnsQueryLimits limits;
    limits.perServer = std::chrono::milliseconds(300);
    limits.total = std::chrono::milliseconds(2000);
    return limits;
}

TEST(DnsQueryTest, FirstServerWithAFinalAnswerDecides)
{
    struct Case {
        const char* what;
        Kind fault;
        int rcode;
        std::string source;
        uint32_t result;
        std::string address;
        bool secondAsked;
    };
    // A case is final when the first server's reply ends the query: an answer, no such name (rcode
    // 3, returned as 9003) or no A record. Drops, replies with the wrong id or from another port
    // or address, server failure (2) and refused (5) send the query on to the second server, whose
    // address then comes back.
    const Case cases[] = {
        {"answers", Kind::None, 0, "", 0, "192.0.2.1", false},
        {"CNAME before A", Kind::CnameBeforeA, 0, "", 0, "192.0.2.1", false},
        {"no such name is final", Kind::Rcode, 3, "", 9003, "", false},
        {"no A record is final", Kind::NoA, 0, "", kDnsInfoNoRecords, "", false},
        {"drops: next server", Kind::Drop, 0, "", 0, "192.0.2.2", true},
        {"wrong id ignored: next server", Kind::WrongId, 0, "", 0, "192.0.2.2", true},
        {"reply from another port ignored: next server", Kind::OtherSource, 0, "", 0, "192.0.2.2", true},
        {"reply from another address ignored: next server", Kind::OtherSource, 0, "127.0.0.2", 0, "192.0.2.2", true},
        {"server failure: next server", Kind::Rcode, 2, "", 0, "192.0.2.2", true},
        {"refused: next server", Kind::Rcode, 5, "", 0, "192.0.2.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server first("192.0.2.1", c.fault, c.rcode, c.source);
        Server second("192.0.2.2");
        // Starts as stale so the expectations show QueryA overwrites it, with an empty string when
        // the final reply carries no address.
        std::string address = "stale";
        EXPECT_EQ(CreateDnsQuery(Short())->QueryA("-.-", {first.Endpoint(), second.Endpoint()}, address), c.result);
        EXPECT_EQ(address, c.address);
        // Exactly one exchange with the first server in every case: no repeat, even when its reply
        // was ignored.
        EXPECT_EQ(first.Asked(), 1u);
        EXPECT_EQ(second.Asked(), c.secondAsked ? 1u : 0u);
    }
}

TEST(DnsQueryTest, NoAnswerFromAnyServer)
{
    Server dropping("192.0.2.1", Kind::Drop);
    std::string address;
    EXPECT_EQ(CreateDnsQuery(Short())->QueryA("-.-", {dropping.Endpoint()}, address), kErrorTimeout);

    // The last error a server gave is worth more than a silent server's time-out.
    Server failing("192.0.2.2", Kind::Rcode, 2);
    // Rcode 2 comes back as 9002, as rcode 3 came back as 9003 above.
    EXPECT_EQ(CreateDnsQuery(Short())->QueryA("-.-", {failing.Endpoint(), dropping.Endpoint()}, address), 9002u);
    EXPECT_EQ(address, "");
}

TEST(DnsQueryTest, TotalLimitEndsTheQueryBeforeTheLastServer)
{
    Server a("192.0.2.1", Kind::Drop), b("192.0.2.2", Kind::Drop), c("192.0.2.3");
    DnsQueryLimits limits;
    limits.perServer = std::chrono::milliseconds(300);
    // a drops for its full 300 ms, leaving 150 ms of the 450 ms total for b; b drops too, so the
    // total runs out and c is never asked.
    limits.total = std::chrono::milliseconds(450);
    std::string address;
    EXPECT_EQ(CreateDnsQuery(limits)->QueryA("-.-", {a.Endpoint(), b.Endpoint(), c.Endpoint()}, address), kErrorTimeout);
    EXPECT_EQ(a.Asked(), 1u);
    EXPECT_EQ(b.Asked(), 1u);
    EXPECT_EQ(c.Asked(), 0u) << "asked after the total limit";
}

TEST(DnsQueryTest, ClosedPortMovesOnWithoutWaiting)
{
    Server good("192.0.2.7");
    // A port nobody listens on answers with an ICMP error, which the connected socket reports.
    int closedPort = 0;
    {
        Server gone("192.0.2.9");
        // Only the port is kept; gone is destroyed at the end of this block, so nothing is
        // expected to listen there.
        closedPort = gone.cloud->Port(0);
    }
    DnsQueryLimits limits;
    limits.perServer = std::chrono::seconds(30); // waiting here would use up the whole limit
    std::string address;
    EXPECT_EQ(CreateDnsQuery(limits)->QueryA("-.-", {"127.0.0.1:" + std::to_string(closedPort), good.Endpoint()}, address),
              0u);
    EXPECT_EQ(address, "192.0.2.7");
}

TEST(DnsQueryTest, RefusedInputSendsNothing)
{
    Server server("192.0.2.1");
    const auto query = CreateDnsQuery(Short());
    std::string address;
    // An IPv6 address, a host name, a bad entry after a good one, port 0, a port above 65535 and
    // an empty port each refuse the whole list.
    const std::vector<std::string> badServers[] = {{"::1"}, {"fe80::1"}, {"zarv.example"}, {server.Endpoint(), "1.2.3"},
                                                   {"127.0.0.1:0"}, {"127.0.0.1:99999"}, {"127.0.0.1:"}};
    for (const auto& servers : badServers)
        EXPECT_EQ(query->QueryA("-.-", servers, address), kErrorInvalidParameter) << servers.back();
    // An empty name, an empty label and a 70-character label, longer than the 63 a DNS label may
    // hold, are refused as names.
    for (const std::string& name : std::vector<std::string>{"", "a..b", std::string(70, 'x') + ".example"})
        EXPECT_EQ(query->QueryA(name, {server.Endpoint()}, address), kErrorInvalidName) << name;
    // No exchange reached the server, not even for the list whose first entry was its valid
    // endpoint: input is checked before anything is sent.
    EXPECT_EQ(server.Asked(), 0u);
}

TEST(DnsQueryTest, EmptyListAsksTheMachineServers)
{
    zarv::test::ScratchRoot root;
    Server server("192.0.2.5");
    DnsQueryLimits limits = Short();
    // Servers read from resolv.conf carry no port, so limits.port points them at the cloud's
    // listener.
    limits.port = server.cloud->Port(0);
    std::string address;

    // A resolv.conf holding only a comment gives no servers at all.
    zarv::test::WriteFileText(root.path() / "etc" / "resolv.conf", "# none\n");
    EXPECT_EQ(CreateDnsQuery(limits)->QueryA("-.-", {}, address), kDnsErrorNoDnsServers);

    zarv::test::WriteFileText(root.path() / "etc" / "resolv.conf", "nameserver ::1\nnameserver 127.0.0.1\n");
    EXPECT_EQ(CreateDnsQuery(limits)->QueryA("-.-", {}, address), 0u);
    EXPECT_EQ(address, "192.0.2.5");
}

} // namespace
