// zarv-cloud: what it answers to each exchange, which datagrams it ignores, its scenario file,
// and its faults over real loopback connections.
#include "platform/DnsQuery.h"
#include "platform/WinError.h"
#include "platform/linux/DnsMessage.h"
#include "platform/linux/UniqueFd.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "testbed/ZarvCloud.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace zarv::testbed;
using Kind = ZarvFault::Kind;

// The address that zone names resolve to; the DNS tests below compare the last four bytes of an
// answer with this address in network byte order.
const std::string kAnswer = "198.51.100.7";

// A query with id 0x1234, RD set, one question, and `extra` appended (an EDNS record, say).
std::string Query(const std::vector<std::string>& labels, uint16_t type, const std::string& extra = {})
{
    // Eleven header bytes: id 0x1234, flags with only RD set, one question, no answers or
    // authority records, and the high byte of the additional count; the low byte follows on the
    // next line.
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00", 11);
    // The additional count is 1 only when `extra` is given, so the caller must pass exactly one
    // whole record there or the count and the bytes disagree.
    q += extra.empty() ? '\0' : '\1';
    for (const auto& l : labels) {
        q += static_cast<char>(l.size());
        q += l;
    }
    // The empty root label ends the name; with no labels the name is just this byte, which is how
    // the root case is built.
    q += '\0';
    // Type is written big-endian: 28 gives 0x00 then 0x1C.
    q += static_cast<char>(type >> 8);
    q += static_cast<char>(type & 0xFF);
    // Class IN; the query's question therefore ends with type and class, and `extra` starts right
    // after them.
    q += std::string("\x00\x01", 2);
    return q + extra;
}

// Builds a fresh scenario for each use, so a test that edits one cannot affect another. Listener 0
// is the DNS resolver from ZarvResolverScenario and listener 1 the plain HTTP listener added here;
// the tests reach them as Port(0) and Port(1), and the TLS fixture adds a third as Port(2).
ZarvScenario Cloud()
{
    // Port 0 here and in the default HTTP listener; the tests always read the real port back
    // through Port(), so the chosen number never matters to them.
    ZarvScenario s = ZarvResolverScenario("127.0.0.1", 0, {"zarv.test", "example"}, kAnswer);
    ZarvListener http;
    // Pushed after the resolver's listener, which is why HTTP is index 1 everywhere below.
    s.listeners.push_back(http);
    // The DNS host name; HostAndExternalAddressWithDnsFaults expects a query for it to return both
    // `addresses` entries, first 192.0.2.10.
    s.host = "zarv.example";
    s.addresses = {"192.0.2.10", "192.0.2.11"};
    s.locations = {{"10.0.0.5", "K-OFFICE", 4711, 200}, {"203.0.113.8", "K-BRANCH", 12, 202}};
    // Account matched by upn in a registration; its id comes back as the string "1234".
    s.accounts = {{"alice@corp.example", "alice", 1234}};
    return s;
}

// Drives BuildZarvDnsReply directly, with no sockets, so each case checks header bytes, the
// question text and the answer count in isolation.
TEST(ZarvCloudTest, ZonesAreAnsweredByZoneAndType)
{
    struct Case {
        std::vector<std::string> labels;
        uint16_t type;
        int rcode;
        int answers;
        std::string question;
    };
    const Case cases[] = {
        {{"www", "Example"}, 1, 0, 1, "www.Example A"},     // letter case ignored, under a zone
        {{"demo", "zarv", "test"}, 1, 0, 1, "demo.zarv.test A"},
        {{"zarv", "test"}, 1, 0, 1, "zarv.test A"},          // the zone itself
        {{"www", "example"}, 28, 0, 0, "www.example AAAA"},  // AAAA: empty answer
        {{"test"}, 2, 0, 0, "test type 2"},                  // above a zone: empty, not "no such name"
        {{}, 2, 0, 0, " type 2"},                            // the root
        {{"notexample"}, 1, 3, 0, "notexample A"},           // suffix without a label boundary
        {{"www", "example", "org"}, 1, 3, 0, "www.example.org A"},
    };
    for (const auto& c : cases) {
        std::string question;
        // Eleven zero bytes form one additional record of the smallest EDNS size (empty name,
        // type, class, TTL, length), so the header says one additional record and the reply must
        // still leave it out.
        const std::string reply = BuildZarvDnsReply(Cloud(), Query(c.labels, c.type, std::string(11, '\0')), "127.0.0.1",
                                                    {}, question);
        SCOPED_TRACE(c.question);
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(question, c.question);
        EXPECT_EQ(reply.substr(0, 2), "\x12\x34");
        // 0x85 is 0x80 (response) plus 0x04 (authoritative) plus 0x01 (RD copied from the query).
        EXPECT_EQ(static_cast<uint8_t>(reply[2]), 0x85); // response, authoritative, RD kept
        // The rcode is the low four bits of header byte 3; 3 is "no such name", expected only for
        // names outside every zone.
        EXPECT_EQ(static_cast<uint8_t>(reply[3]) & 0x0F, c.rcode);
        // Byte 7 is the low byte of the answer count; at most one answer is expected here, so the
        // high byte is not read.
        EXPECT_EQ(reply[7], c.answers);
        // Byte 11 is the low byte of the additional count, 1 in every query of this loop.
        EXPECT_EQ(reply[11], 0); // the query's additional record is not echoed
        // With one A answer its address data is the last four bytes of the reply, so no parser is
        // needed to read it.
        if (c.answers == 1) {
            EXPECT_EQ(reply.substr(reply.size() - 4), std::string("\xC6\x33\x64\x07", 4));
        }
    }
}

// Every input here must give an empty reply, which means no datagram is sent back at all.
TEST(ZarvCloudTest, IgnoresWhatIsNotAnAnswerableQuery)
{
    const std::string good = Query({"www", "example"}, 1);
    std::string response = good;
    // 0x81 sets the QR bit, turning the query into a response, which is not answered.
    response[2] = static_cast<char>(0x81);
    std::string twoQuestions = good;
    // Byte 5 is the low byte of the question count; two questions are not answered.
    twoQuestions[5] = 2;
    std::string longLabel = good;
    // Byte 12 is the first label's length; 64 is above the 63 that a DNS label may hold.
    longLabel[12] = 64;
    std::string notify = good;
    // 4 << 3 places opcode 4 in bits 3 to 6 of byte 2 and clears RD; only standard queries are
    // answered.
    notify[2] = static_cast<char>(4 << 3);
    // Cut points: 11 bytes is shorter than the 12-byte header, size minus one drops the last class
    // byte, and 16 bytes is the header, the length byte and "www" with the rest of the name
    // missing.
    const std::string inputs[] = {
        "",
        good.substr(0, 11),
        good.substr(0, good.size() - 1), // question cut short
        good.substr(0, 16),              // inside a label
        response,
        twoQuestions,
        longLabel,
        notify,
    };
    // A fresh Cloud() per input keeps each check independent; the byte count in the message
    // identifies which input failed.
    for (const auto& in : inputs) {
        std::string question;
        EXPECT_EQ(BuildZarvDnsReply(Cloud(), in, "127.0.0.1", {}, question), "") << in.size();
    }
}

// Uses the platform's own query builder and parser, so these cases check that replies are readable
// by the client code, not just their raw bytes.
TEST(ZarvCloudTest, HostAndExternalAddressWithDnsFaults)
{
    using namespace zarv::platform;
    struct Case {
        const char* what;
        std::string name;
        std::string external;
        Kind fault;
        int rcode;
        uint32_t result;
        std::string address;
        size_t answers;
    };
    const Case cases[] = {
        {"host", "zarv.example", "", Kind::None, 0, 0, "192.0.2.10", 2},
        {"host in capitals", "ZARV.example", "", Kind::None, 0, 0, "192.0.2.10", 2},
        {"-.- is the source", "-.-", "", Kind::None, 0, 0, "203.0.113.77", 1},
        {"-.- from the scenario", "-.-", "198.51.100.99", Kind::None, 0, 0, "198.51.100.99", 1},
        {"unknown name", "other.example.org", "", Kind::None, 0, 9003, "", 0},
        {"CNAME before A", "-.-", "", Kind::CnameBeforeA, 0, 0, "203.0.113.77", 2},
        {"no A", "zarv.example", "", Kind::NoA, 0, kDnsInfoNoRecords, "", 0},
        {"error rcode", "-.-", "", Kind::Rcode, 2, 9002, "", 0},
        {"delay changes nothing here", "-.-", "", Kind::Delay, 0, 0, "203.0.113.77", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied so that setting externalAddress on one case leaves the next case with the default
        // empty value.
        ZarvScenario s = Cloud();
        s.externalAddress = c.external;
        ZarvFault f;
        f.kind = c.fault;
        f.rcode = c.rcode;
        std::string question;
        // Id 0x4242 lets AnswersQuery check that the reply belongs to this query; the third
        // argument is the address the query came from.
        const std::string reply = BuildZarvDnsReply(s, BuildDnsQuery(0x4242, c.name, kDnsTypeA), "203.0.113.77", f, question);
        DnsMessage m;
        ASSERT_EQ(ParseDnsMessage(reply, m), DnsParse::Ok);
        // The name compared is the one sent, so "ZARV.example" must be echoed in the reply's
        // question as sent.
        EXPECT_TRUE(AnswersQuery(m, 0x4242, c.name, kDnsTypeA));
        EXPECT_EQ(m.answers.size(), c.answers);
        std::string address;
        // FirstARecord returns 0 with the address when there is an A, or a nonzero code
        // (kDnsInfoNoRecords, or the numbers listed) with the address left empty.
        EXPECT_EQ(FirstARecord(m, address), c.result);
        EXPECT_EQ(address, c.address);
    }

    // WrongId still yields a parseable reply; only its id differs from the query's 7.
    ZarvFault wrongId;
    wrongId.kind = Kind::WrongId;
    std::string question;
    DnsMessage m;
    ASSERT_EQ(ParseDnsMessage(BuildZarvDnsReply(Cloud(), BuildDnsQuery(7, "-.-", 1), "1.2.3.4", wrongId, question), m),
              DnsParse::Ok);
    EXPECT_NE(m.id, 7);
    // Drop yields no reply bytes, yet the question text is still filled in, which is what the
    // cloud logs for dropped queries.
    ZarvFault drop;
    drop.kind = Kind::Drop;
    EXPECT_EQ(BuildZarvDnsReply(Cloud(), BuildDnsQuery(7, "-.-", 1), "1.2.3.4", drop, question), "");
    EXPECT_EQ(question, "-.- A");
}

// The status line; with no CRLF in the reply, substr with npos returns the whole string.
std::string Status(const std::string& reply)
{
    return reply.substr(0, reply.find("\r\n"));
}

// The body is what follows the first blank line; a reply without one has an empty body here.
std::string Body(const std::string& reply)
{
    const size_t end = reply.find("\r\n\r\n");
    // Adding 4 skips the CRLF CRLF itself.
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// A JSON-RPC call whose params are the location key, null, false and an object keyed by a client
// id holding upn and dn; the reply's result repeats that key with the account's id and name.
const char kRegistration[] =
    "{\"jsonrpc\":\"2.0\",\"method\":\"account_user_add_from_zarv\",\"params\":[\"K-OFFICE\",null,false,"
    "{\"6B29FC40-CA47-1067-B31D-00DD010662DA\":{\"upn\":\"alice@corp.example\",\"dn\":\"alice\"}}],\"id\":1}";

// The registration's header lines as the agent sends them, the second request line included.
std::string RegistrationHead(size_t length)
{
    // Header lines use no space after the colon, and Content-Length is taken from the caller, so
    // it must equal the body size that follows or the server would read a different body.
    return "POST /api/zarv HTTP/1.1\r\nPOST /api/ HTTP/1.1\r\nHost:zarv.example\r\nUser-Agent:brk_rpc_api\r\n"
           "Content-Type:application/json-rpc\r\nCache-Control:no-store, no-cache\r\nPragma:no-cache\r\n"
           "Date:Sat Dec 12 16:30:00 2026\r\nAccept:application/json-rpc\r\nConnection:keep-alive\r\n"
           "Content-Length:" +
           std::to_string(length) + "\r\n\r\n";
}

// The location request: the exchange is told apart by the X-Vexal-Cmd header, whose value carries
// the address as eight hex digits at the end.
std::string LocationHead(const std::string& command)
{
    return "GET / HTTP/1.1\r\nAccept: application/vexal\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n"
           "Pragma: no-cache\r\nProxy-Connection: keep-alive\r\nUser-Agent: pec\r\nX-Vexal-Cmd: " +
           command + "\r\nHost: zarv.example\r\n\r\n";
}

// Each case checks the exchange classification, the status line, the required Connection: close
// and Content-Length headers, and the body (whole or a part of it).
TEST(ZarvCloudTest, HttpExchanges)
{
    struct Case {
        const char* what;
        std::string head;
        std::string body;
        Kind fault;
        ZarvExchange kind;
        std::string status;
        std::string replyBody; // exact, or a part of it when `part`
        bool part;
    };
    const std::string unknownKey = "{\"jsonrpc\":\"2.0\",\"method\":\"account_user_add_from_zarv\",\"params\":[\"K-NONE\","
                                   "null,false,{\"G\":{\"upn\":\"alice@corp.example\",\"dn\":\"alice\"}}],\"id\":1}";
    const Case cases[] = {
        {"connection test", "GET / HTTP/1.1\r\nConnection: close\r\nHost: 192.0.2.80\r\n\r\n", "", Kind::None,
         ZarvExchange::Connection, "HTTP/1.1 200 OK", "Connect_test_succeeded", true},
        {"other path", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "", Kind::None, ZarvExchange::Connection,
         "HTTP/1.1 404 Not Found", "", true},
        {"connection test with 500", "GET / HTTP/1.1\r\n\r\n", "", Kind::Status500, ZarvExchange::Connection,
         "HTTP/1.1 500 Internal Server Error", "", true},
        {"known location", LocationHead("17; v=\"K-OLD0A000005\""), "", Kind::None, ZarvExchange::Location,
         "HTTP/1.1 200 OK", "K-OFFICE\n10.0.0.5\nK-OLD\nzarv-cloud\n4711\n", false},
        {"known location, no key yet, 202", LocationHead("17; v=\"CB007108\""), "", Kind::None,
         ZarvExchange::Location, "HTTP/1.1 202 Accepted", "K-BRANCH\n203.0.113.8\n\nzarv-cloud\n12\n", false},
        {"lower-case digits", LocationHead("17; v=\"K0a000005\""), "", Kind::None, ZarvExchange::Location,
         "HTTP/1.1 200 OK", "K-OFFICE\n", true},
        {"unknown location", LocationHead("17; v=\"K0A000006\""), "", Kind::None, ZarvExchange::Location,
         "HTTP/1.1 404 Not Found", "", true},
        {"known location with 404", LocationHead("17; v=\"K0A000005\""), "", Kind::Status404, ZarvExchange::Location,
         "HTTP/1.1 404 Not Found", "", true},
        {"command without digits", LocationHead("17; v=\"K\""), "", Kind::None, ZarvExchange::Location,
         "HTTP/1.1 400 Bad Request", "", true},
        {"command not hex", LocationHead("17; v=\"K0A00000Z\""), "", Kind::None, ZarvExchange::Location,
         "HTTP/1.1 400 Bad Request", "", true},
        {"registration", RegistrationHead(sizeof kRegistration - 1), kRegistration, Kind::None, ZarvExchange::Rpc,
         "HTTP/1.1 200 OK",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"6B29FC40-CA47-1067-B31D-00DD010662DA\":{\"id\":\"1234\",\"name\":"
         "\"alice\"}}}",
         false},
        {"registration with an unknown key", RegistrationHead(unknownKey.size()), unknownKey, Kind::None,
         ZarvExchange::Rpc, "HTTP/1.1 200 OK", "\"result\":false", true},
        {"registration not JSON", RegistrationHead(3), "{{{", Kind::None, ZarvExchange::Rpc, "HTTP/1.1 200 OK",
         "\"error\":", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The classification must agree whether the head is classified alone or as part of
        // building the reply.
        EXPECT_EQ(ClassifyZarvRequest(c.head), c.kind);
        const ZarvHttpReply reply = BuildZarvHttpReply(Cloud(), c.head, c.body, c.fault);
        EXPECT_EQ(reply.kind, c.kind);
        EXPECT_EQ(Status(reply.bytes), c.status);
        // Every reply, error or not, closes the connection; Talk below relies on that close to
        // stop reading early.
        EXPECT_NE(reply.bytes.find("\r\nConnection: close\r\n"), std::string::npos);
        // The declared length must equal the bytes after the blank line, so a padded or empty body
        // cannot disagree with its header.
        EXPECT_NE(reply.bytes.find("\r\nContent-Length: " + std::to_string(Body(reply.bytes).size()) + "\r\n"),
                  std::string::npos);
        // With `part` set the expected text only has to appear in the body, used where the rest is
        // not fixed by these cases.
        if (c.part)
            EXPECT_NE(Body(reply.bytes).find(c.replyBody), std::string::npos) << Body(reply.bytes);
        else
            EXPECT_EQ(Body(reply.bytes), c.replyBody);
    }
}

TEST(ZarvCloudTest, ScenarioFile)
{
    const ZarvScenario s = ParseZarvScenario(R"({
        "listeners": [{"protocol": "dns", "address": "192.0.2.53", "port": 53},
                      {"protocol": "https", "address": "0.0.0.0", "port": 7771}, {}],
        "host": "Zarv.Example.", "addresses": ["192.0.2.10"], "externalAddress": "203.0.113.1",
        "zones": ["zarv.test"], "zoneAddress": "198.51.100.7",
        "locations": [{"address": "10.0.0.5", "key": "K1", "id": 42, "status": 202}],
        "accounts": [{"upn": "a@b", "name": "a", "id": 7}],
        "faults": [{"exchange": "location", "fault": "delay", "at": "192.0.2.53", "request": 2, "delayMs": 1500},
                   {"fault": "rcode", "rcode": 5}, {"fault": "huge-reply", "bytes": 2048},
                   {"fault": "empty-body"}, {"fault": "unknown-ca"}],
        "tls": {"cert": "s.pem", "key": "s.key", "wrongCert": "w.pem", "wrongKey": "w.key",
                "unknownCaCert": "u.pem", "unknownCaKey": "u.key"}})");
    ASSERT_EQ(s.listeners.size(), 3u);
    EXPECT_EQ(s.listeners[0].protocol, ZarvListener::Protocol::Dns);
    EXPECT_EQ(s.listeners[1].port, 7771);
    // The third listener was {} in the file, so protocol and address come from defaults.
    EXPECT_EQ(s.listeners[2].protocol, ZarvListener::Protocol::Http);
    EXPECT_EQ(s.listeners[2].address, "127.0.0.1");
    // "Zarv.Example." normalised: case folded and the final dot removed.
    EXPECT_EQ(s.host, "zarv.example");
    ASSERT_EQ(s.locations.size(), 1u);
    EXPECT_EQ(s.locations[0].status, 202);
    EXPECT_EQ(s.locations[0].id, 42);
    ASSERT_EQ(s.faults.size(), 5u);
    EXPECT_EQ(s.faults[0].exchange, ZarvExchange::Location);
    EXPECT_EQ(s.faults[0].request, 2u);
    EXPECT_EQ(s.faults[0].delay.count(), 1500);
    EXPECT_EQ(s.faults[0].at, "192.0.2.53");
    // No "exchange" key in the second fault, so it matches every exchange.
    EXPECT_EQ(s.faults[1].exchange, ZarvExchange::Any);
    EXPECT_EQ(s.faults[1].rcode, 5);
    EXPECT_EQ(s.faults[2].kind, Kind::HugeReply);
    EXPECT_EQ(s.faults[2].bytes, 2048u);
    EXPECT_EQ(s.faults[3].kind, Kind::EmptyBody);
    EXPECT_EQ(s.faults[4].kind, Kind::UnknownCa);
    // The fourth fault never set "bytes", so it keeps 100 MiB, the size used by the huge-reply
    // fault when none is given.
    EXPECT_EQ(s.faults[4].bytes, 100u * 1024 * 1024) << "the huge reply's default";
    EXPECT_EQ(s.wrongKeyFile, "w.key");
    EXPECT_EQ(s.unknownCaCertFile, "u.pem");
    EXPECT_EQ(s.unknownCaKeyFile, "u.key");

    // Each text must throw std::runtime_error: not JSON or not an object, listeners not an array,
    // an unknown protocol, an IPv6 address, a port above 65535, a name where an IPv4 address is
    // required, an unknown fault or exchange, the zone "a", a location with neither address nor
    // network, a non-string host, a repeated key, and negative bytes.
    const char* bad[] = {
        "", "[]", "{", R"({"listeners": {}})", R"({"listeners": [{"protocol": "ftp"}]})",
        R"({"listeners": [{"address": "::1"}]})", R"({"listeners": [{"port": 70000}]})",
        R"({"addresses": ["zarv.example"]})", R"({"faults": [{"fault": "explode"}]})",
        R"({"faults": [{"exchange": "mail"}]})", R"({"faults": [{"at": "zarv.example"}]})", R"({"zones": ["a"]})", R"({"locations": [{"key": "K"}]})",
        R"({"host": 5})", R"({"host": "a", "host": "b"})", R"({"faults": [{"fault": "huge-reply", "bytes": -1}]})",
    };
    for (const char* json : bad)
        EXPECT_THROW(ParseZarvScenario(json), std::runtime_error) << json;
}

// --- over loopback -------------------------------------------------------------------------

struct Exchange {
    std::string received;
    bool closed = false; // the server ended the connection
};

using zarv::platform::linuxos::UniqueFd;

// A connection to 127.0.0.1:port that has sent `request`; none when either failed.
UniqueFd Send(uint16_t port, const std::string& request)
{
    // SOCK_CLOEXEC keeps the socket out of any process the test starts.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL turns a peer that already closed into a send error rather than a SIGPIPE; a
    // short send counts as a failure too.
    if (!fd || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return UniqueFd();
    // Returns the connected socket so a caller can hold it open, as the Stop check below does.
    return fd;
}

// Sends `request` to 127.0.0.1:port and reads until the server closes or `waitMs` passes.
Exchange Talk(uint16_t port, const std::string& request, int waitMs = 5000)
{
    // An exchange that never connected stays empty and not closed, which the hang cases read as
    // "nothing received".
    Exchange ex;
    const UniqueFd fd = Send(port, request);
    if (!fd)
        return ex;
    // One deadline for the whole read, so several small packets cannot stretch the wait past
    // waitMs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char buf[4096];
    for (;;) {
        // The time left is recomputed each turn and passed to poll, so the last wait ends at the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fd.Get(), POLLIN, 0};
        // On a timeout `closed` stays false: that is how KeepOpen and Hang are told apart from
        // replies that end.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
        // recv returns 0 when the server closes; an error is recorded as closed too.
        if (n <= 0) {
            ex.closed = true;
            break;
        }
        ex.received.append(buf, static_cast<size_t>(n));
    }
    return ex;
}

const std::string kLocation = LocationHead("17; v=\"K0A000005\"");

// Runs every connection fault against one started cloud, changing the fault before each request,
// and then checks the log and that Stop does not wait for a held connection.
TEST(ZarvCloudTest, FaultsOverLoopback)
{
    // The reply built without sockets; the wire bytes must match it exactly when no fault changes
    // them.
    const std::string normal = BuildZarvHttpReply(Cloud(), kLocation, "", Kind::None).bytes;
    struct Case {
        const char* what;
        Kind fault;
        std::string raw;
        int waitMs;
    };
    // KeepOpen and Hang never close, so they wait only 300 ms; the raw bytes are 22 long so that
    // the embedded NUL and "X" after "K" are kept.
    const Case cases[] = {
        {"none", Kind::None, "", 5000},
        {"delay", Kind::Delay, "", 5000},
        {"close mid-reply", Kind::CloseMidReply, "", 5000},
        {"garbage", Kind::Garbage, "", 5000},
        {"raw bytes", Kind::Raw, std::string("HTTP/1.1 200 OK\r\n\r\nK\0X", 22), 5000},
        {"404", Kind::Status404, "", 5000},
        {"empty body", Kind::EmptyBody, "", 5000},
        {"keep open", Kind::KeepOpen, "", 300},
        {"hang", Kind::Hang, "", 300},
    };
    CZarvCloud cloud(Cloud());
    cloud.Start();
    // Listener 1 is the plain HTTP one, so the bytes seen are the HTTP reply itself.
    const uint16_t port = cloud.Port(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZarvFault f;
        f.exchange = ZarvExchange::Location;
        f.kind = c.fault;
        f.raw = c.raw;
        // 50 ms is set on every case but only the delay fault uses it, and the delayed reply still
        // matches the normal one.
        f.delay = std::chrono::milliseconds(50);
        cloud.SetFaults({f});
        // One new connection per case, so each sees the fault set just before it.
        const Exchange ex = Talk(port, kLocation, c.waitMs);
        switch (c.fault) {
        case Kind::None:
        case Kind::Delay:
            EXPECT_EQ(ex.received, normal);
            EXPECT_TRUE(ex.closed);
            break;
        case Kind::CloseMidReply:
            EXPECT_EQ(ex.received, normal.substr(0, normal.size() / 2));
            EXPECT_TRUE(ex.closed);
            break;
        case Kind::Garbage:
            EXPECT_FALSE(ex.received.empty());
            EXPECT_NE(ex.received.compare(0, 5, "HTTP/"), 0);
            EXPECT_TRUE(ex.closed);
            break;
        case Kind::Raw:
            EXPECT_EQ(ex.received, c.raw);
            EXPECT_TRUE(ex.closed);
            break;
        case Kind::Status404:
            EXPECT_EQ(Status(ex.received), "HTTP/1.1 404 Not Found");
            break;
        case Kind::EmptyBody:
            EXPECT_EQ(Status(ex.received), "HTTP/1.1 200 OK");
            EXPECT_NE(ex.received.find("\r\nContent-Length: 0\r\n"), std::string::npos) << ex.received;
            EXPECT_EQ(Body(ex.received), "");
            EXPECT_TRUE(ex.closed);
            break;
        case Kind::KeepOpen:
            EXPECT_EQ(ex.received, normal);
            EXPECT_FALSE(ex.closed);
            break;
        // Only Hang reaches this branch: nothing is sent and the connection is still open after
        // 300 ms.
        default:
            EXPECT_EQ(ex.received, "");
            EXPECT_FALSE(ex.closed);
            break;
        }
    }
    // One log line per exchange; a line starts with the exchange and the client address, holds the
    // request quoted with CR and LF escaped, and ends with the fault name.
    const auto lines = cloud.LogLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    // rfind from position 0 checks a prefix: it returns 0 only if the line starts there.
    EXPECT_EQ(lines[0].rfind("location 127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"GET / HTTP/1.1\\r\\nAccept: application/vexal\\r\\n"), std::string::npos) << lines[0];
    // " none" and " hang" are five characters, so the last five characters are the fault name with
    // its leading space.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 5), " none");
    EXPECT_EQ(lines.back().substr(lines.back().size() - 5), " hang");
    // A connection held by the hang fault does not keep Stop waiting.
    ZarvFault hang;
    hang.kind = Kind::Hang;
    cloud.SetFaults({hang});
    // The held socket is kept open by the test; the hang fault should leave the server holding it
    // too.
    const UniqueFd held = Send(port, kLocation);
    ASSERT_TRUE(held);
    // Waits up to 1000 times 10 ms for the server to log the connection, so Stop runs only after
    // the server has taken it.
    for (int i = 0; i < 1000 && cloud.LogLines().size() == lines.size(); ++i)
        ::usleep(10000);
    ASSERT_EQ(cloud.LogLines().size(), lines.size() + 1);
    // Stop must return while the hung connection is still open.
    cloud.Stop();
    char c;
    // recv returning 0 is an orderly close, so the server dropped the connection instead of
    // leaving it open.
    EXPECT_EQ(::recv(held.Get(), &c, 1, 0), 0) << "Stop closes held connections";
}

// request = 2 fires on the second request of the fault's own exchange only, and SetFaults resets
// that count.
TEST(ZarvCloudTest, FaultOnTheNthRequestOnly)
{
    CZarvCloud cloud(Cloud());
    cloud.Start();
    ZarvFault f;
    f.exchange = ZarvExchange::Connection;
    f.kind = Kind::Status500;
    // Counting is per fault and per matching exchange: the location request below is not counted.
    f.request = 2;
    cloud.SetFaults({f});
    const std::string test = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
    // Every Talk opens a new connection, so each line here is a separate request.
    EXPECT_EQ(Status(Talk(cloud.Port(1), kLocation).received), "HTTP/1.1 200 OK") << "other exchanges do not count";
    EXPECT_EQ(Status(Talk(cloud.Port(1), test).received), "HTTP/1.1 200 OK");
    EXPECT_EQ(Status(Talk(cloud.Port(1), test).received), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(Status(Talk(cloud.Port(1), test).received), "HTTP/1.1 200 OK");
    // Setting the same fault again starts its count from zero, so the next connection test is
    // again the first.
    cloud.SetFaults({f}); // counting starts again
    EXPECT_EQ(Status(Talk(cloud.Port(1), test).received), "HTTP/1.1 200 OK");
    EXPECT_EQ(Status(Talk(cloud.Port(1), test).received), "HTTP/1.1 500 Internal Server Error");
}

// Reload swaps the answers but keeps the bound sockets: an empty listener list in the new scenario
// does not close the port.
TEST(ZarvCloudTest, ReloadChangesAnswersButNotListeners)
{
    CZarvCloud cloud(Cloud());
    cloud.Start();
    const uint16_t port = cloud.Port(1);
    EXPECT_EQ(Status(Talk(port, kLocation).received), "HTTP/1.1 200 OK");
    ZarvScenario next = Cloud();
    // Had listeners been replaced, the Port(1) check below would fail or the connection would be
    // refused.
    next.listeners.clear();
    next.locations.clear();
    cloud.Reload(next);
    // The port stays the same and still answers, now with 404 because no location is known.
    EXPECT_EQ(cloud.Port(1), port);
    EXPECT_EQ(Status(Talk(port, kLocation).received), "HTTP/1.1 404 Not Found");
}

TEST(ZarvCloudTest, WildcardDnsListenerAnswersFromTheAddressQueried)
{
    ZarvScenario s = ZarvResolverScenario("0.0.0.0", 0, {}, "");
    s.externalAddress = "192.0.2.99";
    CZarvCloud cloud(s);
    cloud.Start();
    // The query's socket is connected to 127.0.0.2: a reply from 127.0.0.1 would not reach it.
    zarv::platform::DnsQueryLimits limits;
    // Three seconds per server and in total, so a reply sent from the wrong address fails the test
    // instead of hanging.
    limits.perServer = limits.total = std::chrono::seconds(3);
    std::string address;
    EXPECT_EQ(zarv::platform::CreateDnsQuery(limits)->QueryA(
                  "-.-", {"127.0.0.2:" + std::to_string(cloud.Port(0))}, address),
              0u);
    EXPECT_EQ(address, "192.0.2.99");
}

// A fault with `at` set applies only to queries sent to that local address; queries to other
// addresses are answered normally.
TEST(ZarvCloudTest, FaultBoundToOneAddress)
{
    ZarvScenario s = ZarvResolverScenario("0.0.0.0", 0, {}, "");
    s.externalAddress = "192.0.2.99";
    ZarvFault drop;
    drop.kind = Kind::Drop;
    drop.at = "127.0.0.2";
    s.faults.push_back(drop);
    CZarvCloud cloud(s);
    cloud.Start();
    const std::string port = std::to_string(cloud.Port(0));
    zarv::platform::DnsQueryLimits limits;
    // 300 ms per server limits how long the client waits for the dropped query before trying the
    // second server.
    limits.perServer = std::chrono::milliseconds(300);
    std::string address;
    // The answer must come from the second server, after the first one stayed silent.
    EXPECT_EQ(zarv::platform::CreateDnsQuery(limits)->QueryA("-.-", {"127.0.0.2:" + port, "127.0.0.3:" + port}, address),
              0u);
    EXPECT_EQ(address, "192.0.2.99");
    const auto lines = cloud.LogLines();
    // Two lines in order: the dropped query logged as " drop", then the answered one as " none".
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 5), " drop");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " none");
}

// A failing listener makes Start throw as a whole, for an HTTP port already bound and for an HTTPS
// listener whose certificate files do not exist.
TEST(ZarvCloudTest, StartFailsWholeWhenAListenerCannotBeBound)
{
    CZarvCloud first(Cloud());
    first.Start();
    ZarvScenario s = Cloud();
    // The first cloud still holds this port, so binding it again fails.
    s.listeners[1].port = first.Port(1); // taken
    CZarvCloud second(s);
    EXPECT_THROW(second.Start(), std::runtime_error);

    ZarvScenario tls = Cloud();
    ZarvListener https;
    https.protocol = ZarvListener::Protocol::Https;
    tls.listeners.push_back(https);
    // The added HTTPS listener becomes index 2; Start throws because these files cannot be read.
    tls.certFile = "/nonexistent/server.pem";
    tls.keyFile = "/nonexistent/server.key";
    CZarvCloud third(tls);
    EXPECT_THROW(third.Start(), std::runtime_error);
}

// --- over TLS, with libcurl as the client ------------------------------------------------------

struct CurlResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl write callback: appends each chunk to the string given as WRITEDATA.
size_t Collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    // Returning size * n reports every byte taken; any other count makes libcurl abort the
    // transfer.
    return size * n;
}

// A request to https://zarv.example:<port>/<path> trusting only `ca`; a POST when `post` is given.
CurlResult Curl(uint16_t port, const std::string& path, const std::string& ca, const std::vector<std::string>& headers,
                const std::string* post = nullptr, long timeoutMs = 10000)
{
    CurlResult r;
    CURL* curl = curl_easy_init();
    const std::string resolve = "zarv.example:" + std::to_string(port) + ":127.0.0.1";
    curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
    curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, h.c_str());
    const std::string url = "https://zarv.example:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The resolve list must stay alive until curl_easy_perform returns; it is freed only after.
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
    // The only trust anchor is the file given; the TLS tests pass either the test CA or a
    // certificate it did not issue.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // Clearing CAPATH keeps a system certificate directory from adding trust anchors.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // NOSIGNAL stops libcurl from using signals for timeouts, which matters when other threads are
    // running.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    if (post != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
        // PATH_AS_IS keeps the path exactly as written; the POST also takes its body and size from
        // `post`, which must outlive the perform call.
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    }
    // The result code and status are read even on failure; status stays 0 when no HTTP reply
    // arrived.
    r.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The header lists are freed only after perform, since libcurl uses them during the transfer.
    curl_slist_free_all(list);
    curl_slist_free_all(resolves);
    curl_easy_cleanup(curl);
    return r;
}

class ZarvCloudTlsTest : public ::testing::Test {
protected:
    // Skips the test when TestPki reports it cannot create certificates, rather than failing it.
    void SetUp() override
    {
        // An empty reason from Unavailable means certificates can be made.
        if (const std::string why = zarv::test::TestPki::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        pki_ = std::make_unique<zarv::test::TestPki>();
        ZarvScenario s = Cloud();
        ZarvListener https;
        https.protocol = ZarvListener::Protocol::Https;
        // The HTTPS listener is the third one, read below as Port(2).
        s.listeners.push_back(https);
        s.certFile = pki_->ServerCert().string();
        s.keyFile = pki_->ServerKey().string();
        s.wrongCertFile = pki_->WrongNameCert().string();
        s.wrongKeyFile = pki_->WrongNameKey().string();
        s.unknownCaCertFile = pki_->UntrustedCert().string();
        s.unknownCaKeyFile = pki_->UntrustedKey().string();
        cloud_ = std::make_unique<CZarvCloud>(s);
        cloud_->Start();
        // Start has run before this, so Port returns the bound port.
        port_ = cloud_->Port(2);
    }

    std::unique_ptr<zarv::test::TestPki> pki_;
    std::unique_ptr<CZarvCloud> cloud_;
    uint16_t port_ = 0;
};

// The huge reply is the normal one behind blanks, as long as asked, sent whole to a client that
// reads it all.
TEST(ZarvCloudTest, HugeReplyPadsTheNormalReply)
{
    // Only the body is kept; the padded reply must end with it.
    const std::string normal = Body(BuildZarvHttpReply(Cloud(), kLocation, "", Kind::None).bytes);
    CZarvCloud cloud(Cloud());
    cloud.Start();
    ZarvFault f;
    f.kind = Kind::HugeReply;
    // 300000 bytes is enough that the reply cannot be sent in one small write.
    f.bytes = 300000;
    cloud.SetFaults({f});
    const Exchange ex = Talk(cloud.Port(1), kLocation, 10000);
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(Status(ex.received), "HTTP/1.1 200 OK");
    EXPECT_NE(ex.received.find("\r\nContent-Length: 300000\r\n"), std::string::npos);
    const std::string body = Body(ex.received);
    ASSERT_EQ(body.size(), 300000u);
    EXPECT_EQ(body.substr(body.size() - normal.size()), normal);
    // find_first_not_of(' ') at body.size() - normal.size() means every byte before the normal
    // body is a blank.
    EXPECT_EQ(body.find_first_not_of(' '), body.size() - normal.size());
    std::vector<std::string> lines;
    // The second log line comes after the send completes, so the test polls up to 500 times 10 ms
    // for it.
    for (int i = 0; i < 500 && (lines = cloud.LogLines()).size() < 2; ++i)
        ::usleep(10000);
    ASSERT_EQ(lines.size(), 2u);
    // The second line reports how many body bytes were sent out of the total; all 300000 of 300000
    // means the client read the whole reply.
    EXPECT_NE(lines[1].find("\"body bytes sent: 300000 of 300000\" huge-reply"), std::string::npos) << lines[1];
}

TEST_F(ZarvCloudTlsTest, LocationKeyAndRegistration)
{
    // Over TLS the location command comes in a header libcurl adds; the body matches the plain
    // HTTP result for the same command.
    const CurlResult location = Curl(port_, "/", pki_->CaCert().string(), {"X-Vexal-Cmd: 17; v=\"K-OLD0A000005\""});
    EXPECT_EQ(location.code, CURLE_OK);
    EXPECT_EQ(location.status, 200);
    EXPECT_EQ(location.body, "K-OFFICE\n10.0.0.5\nK-OLD\nzarv-cloud\n4711\n");

    // The registration's header lines as the agent hands them to libcurl, the colonless one first.
    const std::string body = kRegistration;
    // These headers are passed to libcurl as the agent passes them, with the colonless request
    // line first.
    const CurlResult rpc = Curl(port_, "/api/zarv", pki_->CaCert().string(),
                                {"POST /api/ HTTP/1.1", "Host:zarv.example", "User-Agent:brk_rpc_api",
                                 "Content-Type:application/json-rpc", "Cache-Control:no-store, no-cache",
                                 "Pragma:no-cache", "Date:Sat Dec 12 16:30:00 2026", "Accept:application/json-rpc",
                                 "Connection:keep-alive", "Content-Length:" + std::to_string(body.size())},
                                &body);
    EXPECT_EQ(rpc.code, CURLE_OK);
    EXPECT_NE(rpc.body.find("{\"6B29FC40-CA47-1067-B31D-00DD010662DA\":{\"id\":\"1234\",\"name\":\"alice\"}}"),
              std::string::npos)
        << rpc.body;

    const auto lines = cloud_->LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("location 127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("rpc 127.0.0.1:", 0), 0u) << lines[1];
    // libcurl leaves a header line without a colon out of the request.
    EXPECT_EQ(lines[1].find("POST /api/ HTTP"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\\r\\nContent-Length:" + std::to_string(body.size()) + "\\r\\n"), std::string::npos)
        << lines[1];
}

TEST(ZarvCloudTest, RegistrationWithTheColonlessLineOnTheWire)
{
    CZarvCloud cloud(Cloud());
    cloud.Start();
    const std::string body = kRegistration;
    // Over a raw socket the colonless line is sent as written, and the registration is still
    // answered.
    const Exchange ex = Talk(cloud.Port(1), RegistrationHead(body.size()) + body);
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(Status(ex.received), "HTTP/1.1 200 OK");
    EXPECT_NE(Body(ex.received).find("\"id\":\"1234\""), std::string::npos) << ex.received;
    ASSERT_EQ(cloud.LogLines().size(), 1u);
    // The log escapes CR and LF, so the second request line appears as literal backslash
    // sequences.
    EXPECT_NE(cloud.LogLines()[0].find("\\r\\nPOST /api/ HTTP/1.1\\r\\n"), std::string::npos);
}

// Each TLS fault set with request = 1 affects only the first handshake after SetFaults; the next
// connection succeeds.
TEST_F(ZarvCloudTlsTest, TlsFaults)
{
    ZarvFault wrong;
    wrong.kind = Kind::WrongCertificate;
    // Wrong certificate on the first connection only: its name does not match zarv.example.
    wrong.request = 1;
    cloud_->SetFaults({wrong});
    const std::string ca = pki_->CaCert().string();
    // libcurl reports a name or chain failure as CURLE_PEER_FAILED_VERIFICATION.
    EXPECT_EQ(Curl(port_, "/", ca, {}).code, CURLE_PEER_FAILED_VERIFICATION) << "the wrong name is refused";
    EXPECT_EQ(Curl(port_, "/", ca, {}).status, 200) << "only the first connection";

    // No fault: the normal server certificate is refused because the trust file is a certificate
    // that did not sign it.
    const CurlResult untrusted = Curl(port_, "/", pki_->UntrustedCert().string(), {});
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << "a CA that did not sign the server";

    ZarvFault unknownCa;
    unknownCa.kind = Kind::UnknownCa;
    unknownCa.request = 1;
    cloud_->SetFaults({unknownCa});
    EXPECT_EQ(Curl(port_, "/", ca, {}).code, CURLE_PEER_FAILED_VERIFICATION) << "a certificate from an unknown CA";
    EXPECT_EQ(Curl(port_, "/", ca, {}).status, 200) << "only the first connection";

    ZarvFault hang;
    hang.kind = Kind::HangHandshake;
    cloud_->SetFaults({hang});
    // With a 300 ms limit the hung handshake ends in a libcurl timeout instead of a verification
    // error.
    EXPECT_EQ(Curl(port_, "/", ca, {}, nullptr, 300).code, CURLE_OPERATION_TIMEDOUT);
    // Lines of refused handshakes may come late; the order of lines is the order of logging.
    size_t hung = 0;
    for (const auto& line : cloud_->LogLines())
        hung += line.rfind("tls 127.0.0.1:", 0) == 0 && line.substr(line.size() - 15) == " hang-handshake" ? 1 : 0;
    EXPECT_EQ(hung, 1u);
}

// --- networks, registration results, the marker ----------------------------------------------

// A cloud that knows networks rather than single addresses, as the roaming scene's does.
ZarvScenario Networks()
{
    ZarvScenario s = ParseZarvScenario(R"({
        "host": "zarv.example", "addresses": ["192.0.2.10"], "marker": "203.0.113.77",
        "zones": ["zarv.test"], "zoneAddress": "198.51.100.7",
        "locations": [
          {"network": "10.12.0.77/24", "key": "K-HOME", "id": 12, "status": 200},
          {"address": "10.12.0.9", "key": "K-SHADOWED", "id": 99},
          {"network": "10.13.0.0/16", "status": 404},
          {"network": "10.14.0.0/24", "key": "K-FALSE", "id": 14, "registration": "false"},
          {"network": "10.15.0.0/24", "key": "K-NULL", "id": 15, "registration": "null"},
          {"network": "10.16.0.0/24", "key": "K-ERROR", "id": 16, "registration": "error"},
          {"network": "10.17.0.0/24", "key": "K-SQL", "id": 17, "registration": "sqlstate"},
          {"network": "10.18.0.0/24", "key": "K-404", "id": 18, "status": 404},
          {"network": "0.0.0.0/0", "key": "K-ANY", "id": 1, "status": 202}],
        "accounts": [{"upn": "*", "name": "anyone", "id": 1}, {"upn": "alice@corp.example", "name": "alice", "id": 1234}]
    })");
    return s;
}

std::string Hex(const std::string& address)
{
    // inet_pton writes the address in network byte order; ntohl turns it back before printing.
    in_addr a{};
    ::inet_pton(AF_INET, address.c_str(), &a);
    // Nine characters: eight hex digits and the terminating NUL.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", ntohl(a.s_addr));
    return text;
}

TEST(ZarvCloudTest, LocationsByNetwork)
{
    struct Case {
        const char* address;
        std::string status;
        std::string body; // exact
    };
    const Case cases[] = {
        {"10.12.0.100", "HTTP/1.1 200 OK", "K-HOME\n10.12.0.100\nK-OLD\nzarv-cloud\n12\n"},
        {"10.12.0.0", "HTTP/1.1 200 OK", "K-HOME\n10.12.0.0\nK-OLD\nzarv-cloud\n12\n"},
        {"10.12.0.255", "HTTP/1.1 200 OK", "K-HOME\n10.12.0.255\nK-OLD\nzarv-cloud\n12\n"},
        {"10.12.0.9", "HTTP/1.1 200 OK", "K-HOME\n10.12.0.9\nK-OLD\nzarv-cloud\n12\n"}, // the first listed wins
        {"10.13.200.1", "HTTP/1.1 404 Not Found", "unknown location\n"},                 // listed as unknown
        {"10.12.1.1", "HTTP/1.1 202 Accepted", "K-ANY\n10.12.1.1\nK-OLD\nzarv-cloud\n1\n"}, // just outside
    };
    const ZarvScenario s = Networks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // "K-OLD" before the hex address comes back as the third body line in every matched case.
        const auto reply = BuildZarvHttpReply(s, LocationHead("17; v=\"K-OLD" + Hex(c.address) + "\""), "", Kind::None);
        EXPECT_EQ(Status(reply.bytes), c.status);
        EXPECT_EQ(Body(reply.bytes), c.body);
    }
    // A text that is not an IPv4 address matches no location, even with the catch-all present.
    EXPECT_EQ(FindZarvLocation(s.locations, "not an address"), nullptr);
    ZarvScenario none = s;
    none.locations.pop_back();
    EXPECT_EQ(FindZarvLocation(none.locations, "192.0.2.1"), nullptr);
    EXPECT_EQ(Status(BuildZarvHttpReply(none, LocationHead("17; v=\"KC0000201\""), "", Kind::None).bytes),
              "HTTP/1.1 404 Not Found");
}

// Bodies are compared exactly, so key order in the JSON reply is fixed: alphabetical, with "error"
// before "id".
TEST(ZarvCloudTest, RegistrationResultsByLocation)
{
    const auto request = [](const std::string& key, const std::string& upn) {
        return "{\"jsonrpc\":\"2.0\",\"method\":\"account_user_add_from_zarv\",\"params\":[\"" + key +
               "\",null,false,{\"G\":{\"upn\":\"" + upn + "\",\"dn\":\"x\"}}],\"id\":7}";
    };
    struct Case {
        const char* key;
        const char* upn;
        std::string body; // exact
    };
    // A upn not in the accounts falls back to the "*" account; a key whose location answers 404,
    // an empty key and an unknown key all give result false.
    const Case cases[] = {
        {"K-HOME", "alice@corp.example", R"({"id":7,"jsonrpc":"2.0","result":{"G":{"id":"1234","name":"alice"}}})"},
        {"K-HOME", "bob@corp.example", R"({"id":7,"jsonrpc":"2.0","result":{"G":{"id":"1","name":"anyone"}}})"},
        {"K-FALSE", "alice@corp.example", R"({"id":7,"jsonrpc":"2.0","result":false})"},
        {"K-NULL", "alice@corp.example", R"({"id":7,"jsonrpc":"2.0","result":null})"},
        {"K-ERROR", "alice@corp.example",
         R"({"error":{"code":-32000,"message":"registration refused"},"id":7,"jsonrpc":"2.0"})"},
        {"K-SQL", "alice@corp.example",
         R"({"id":7,"jsonrpc":"2.0","result":"SQLSTATE[23000]: Integrity constraint violation"})"},
        {"K-404", "alice@corp.example", R"({"id":7,"jsonrpc":"2.0","result":false})"}, // an unknown place's key
        {"", "alice@corp.example", R"({"id":7,"jsonrpc":"2.0","result":false})"},
        {"K-NOWHERE", "alice@corp.example", R"({"id":7,"jsonrpc":"2.0","result":false})"},
    };
    // Parsed once: the scenario is not changed by building replies.
    const ZarvScenario s = Networks();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.upn);
        const std::string body = request(c.key, c.upn);
        const auto reply = BuildZarvHttpReply(s, RegistrationHead(body.size()), body, Kind::None);
        EXPECT_EQ(Status(reply.bytes), "HTTP/1.1 200 OK");
        // Every registration answers 200; the result or error is in the JSON, never in the status.
        EXPECT_EQ(Body(reply.bytes), c.body);
    }
}

// With a marker set, every name not matched by a zone, the host or "-.-" gets an A record for the
// marker, so no name yields "no such name".
TEST(ZarvCloudTest, MarkerAnswersEveryOtherName)
{
    struct Case {
        std::vector<std::string> labels;
        uint16_t type;
        std::string answer; // 4 bytes of the one A record; empty: no answer
    };
    // Precedence shown by the cases: zone names, the host and "-.-" keep their own answers over
    // the marker; AAAA still gets an empty answer.
    const Case cases[] = {
        {{"www", "example"}, 1, std::string("\xCB\x00\x71\x4D", 4)},          // the marker
        {{"notexample"}, 1, std::string("\xCB\x00\x71\x4D", 4)},
        {{"a", "zarv", "test"}, 1, std::string("\xC6\x33\x64\x07", 4)},       // the zone wins
        {{"zarv", "example"}, 1, std::string("\xC0\x00\x02\x0A", 4)},         // the host wins
        {{"-", "-"}, 1, std::string("\x0A\x0C\x00\x64", 4)},                  // "-.-": the source
        {{"www", "example"}, 28, ""},                                         // AAAA: empty answer
    };
    for (const auto& c : cases) {
        std::string question;
        const std::string reply = BuildZarvDnsReply(Networks(), Query(c.labels, c.type), "10.12.0.100", {}, question);
        SCOPED_TRACE(question);
        ASSERT_GE(reply.size(), 12u);
        // rcode 0 even for names outside every zone, unlike the scenario without a marker.
        EXPECT_EQ(static_cast<uint8_t>(reply[3]) & 0x0F, 0) << "never NXDOMAIN with a marker";
        EXPECT_EQ(reply[7], c.answer.empty() ? 0 : 1);
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.substr(reply.size() - 4), c.answer);
        }
    }
}

// Each network text must be a dotted IPv4 address with a prefix from 0 to 32, and a location has
// either a network or an address, not both.
TEST(ZarvCloudTest, ScenarioNetworksThatAreNotUsable)
{
    // Refused: prefix 33, empty, negative, three octets, network with address, an unknown
    // registration, and a marker that is a name instead of an address.
    const char* bad[] = {
        R"({"locations": [{"network": "10.0.0.0/33"}]})",
        R"({"locations": [{"network": "10.0.0.0/"}]})",
        R"({"locations": [{"network": "10.0.0.0/-1"}]})",
        R"({"locations": [{"network": "10.0.0/24"}]})",
        R"({"locations": [{"network": "10.0.0.0/24", "address": "10.0.0.1"}]})",
        R"({"locations": [{"network": "10.0.0.0/24", "registration": "maybe"}]})",
        R"({"marker": "www.example"})",
    };
    for (const char* json : bad)
        EXPECT_THROW(ParseZarvScenario(json), std::runtime_error) << json;
    // A location with only a network is accepted.
    const ZarvScenario s = ParseZarvScenario(R"({"locations": [{"network": "10.0.0.0/8", "registration": "sqlstate"}]})");
    ASSERT_EQ(s.locations.size(), 1u);
    EXPECT_EQ(s.locations[0].prefix, 8);
    EXPECT_EQ(s.locations[0].registration, ZarvRegistration::SqlState);
    EXPECT_NE(FindZarvLocation(s.locations, "10.255.1.2"), nullptr);
    EXPECT_EQ(FindZarvLocation(s.locations, "11.0.0.1"), nullptr);
}

// --- switching faults while the cloud runs ---------------------------------------------------

TEST(ZarvControlTest, WordsChangeTheFaultsInForce)
{
    // The cloud is not started: control words only change its fault list.
    CZarvCloud cloud(Cloud());
    struct Step {
        std::vector<std::string> words;
        std::string reply;
    };
    // Setting a fault for an exchange that already has one removes the old one and appends the
    // new, which moves location:500 after dns; refused words leave the list as it was.
    const Step steps[] = {
        {{"faults"}, "ok none"},
        {{"fault", "location", "hang"}, "ok location:hang"},
        {{"fault", "dns", "delay", "250"}, "ok location:hang dns:delay(250ms)"},
        {{"fault", "location", "500"}, "ok dns:delay(250ms) location:500"}, // replaces that exchange's fault
        {{"fault", "rpc", "delay"}, "error: delay needs the milliseconds (0 to 3600000)"},
        {{"fault", "rpc", "delay", "-5"}, "error: delay needs the milliseconds (0 to 3600000)"},
        {{"fault", "dns", "rcode", "99"}, "error: rcode needs the code (1 to 15)"},
        {{"fault", "mail", "hang"}, "error: unknown exchange \"mail\""},
        {{"fault", "rpc", "explode"}, "error: unknown fault \"explode\""},
        {{"fault", "rpc", "garbage", "extra"}, "error: the fault garbage takes no value"},
        {{"faults"}, "ok dns:delay(250ms) location:500"}, // refused requests changed nothing
        {{"fault", "rpc", "close-mid-reply"}, "ok dns:delay(250ms) location:500 rpc:close-mid-reply"},
        {{"clear", "location"}, "ok dns:delay(250ms) rpc:close-mid-reply"},
        {{"clear"}, "ok none"},
        {{}, "error: expected \"fault <exchange> <fault> [value]\", \"clear [<exchange>]\" or \"faults\""},
        {{"clear", "a", "b"}, "error: unknown exchange \"a\""},
    };
    for (const auto& step : steps) {
        std::string line;
        for (const auto& w : step.words)
            line += w + " ";
        SCOPED_TRACE(line);
        // ZarvControl returns the reply text: "ok" with the current faults, or "error:" with the
        // reason.
        EXPECT_EQ(ZarvControl(cloud, step.words), step.reply);
    }
    // The raw fault takes all remaining words joined by single spaces as its value.
    EXPECT_EQ(ZarvControl(cloud, {"fault", "connection", "raw", "HTTP/1.1", "200", "OK"}), "ok connection:raw");
    ASSERT_EQ(cloud.Faults().size(), 1u);
    EXPECT_EQ(cloud.Faults()[0].raw, "HTTP/1.1 200 OK");
    // Faults set through control words apply to every request, unlike the request = 1 faults used
    // elsewhere.
    EXPECT_EQ(cloud.Faults()[0].request, 0u) << "every request, not just the next";
}

// The same words sent over a Unix socket change the faults of a running cloud.
TEST(ZarvControlTest, SocketSwitchesFaultsWhileServing)
{
    // TempDir gives the socket a path of its own, removed with the directory.
    zarv::test::TempDir dir;
    const std::string path = (dir.path() / "ctl.sock").string();
    CZarvCloud cloud(Cloud());
    cloud.Start();
    CZarvControlServer server(cloud, path);
    server.Start();
    const uint16_t port = cloud.Port(1);
    const std::string test = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";

    std::string reply;
    // A 30 second limit for the reply; the bool reports whether the control server answered at
    // all.
    ASSERT_TRUE(SendZarvControl(path, {"fault", "connection", "500"}, std::chrono::seconds(30), reply)) << reply;
    EXPECT_EQ(reply, "ok connection:500");
    EXPECT_EQ(Status(Talk(port, test).received), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(Status(Talk(port, test).received), "HTTP/1.1 500 Internal Server Error") << "every request";
    // The connection fault leaves location requests with their normal answer.
    EXPECT_EQ(Status(Talk(port, kLocation).received), "HTTP/1.1 200 OK") << "other exchanges untouched";
    ASSERT_TRUE(SendZarvControl(path, {"fault", "connection", "nonsense"}, std::chrono::seconds(30), reply));
    EXPECT_EQ(reply, "error: unknown fault \"nonsense\"");
    ASSERT_TRUE(SendZarvControl(path, {"clear"}, std::chrono::seconds(30), reply)) << reply;
    EXPECT_EQ(Status(Talk(port, test).received), "HTTP/1.1 200 OK");

    // Each control request is logged as "ctl -", the words in quotes, then ok or error.
    const auto lines = cloud.LogLines();
    size_t notes = 0;
    // Exactly two matching lines: the refused "nonsense" request is logged too, marked error.
    for (const auto& l : lines)
        notes += l == "ctl - \"fault connection 500\" ok" || l == "ctl - \"fault connection nonsense\" error" ? 1 : 0;
    EXPECT_EQ(notes, 2u);

    // A second server on the same path takes over the stale socket once the first is gone.
    server.Stop();
    // With the server stopped, a request fails instead of waiting.
    EXPECT_FALSE(SendZarvControl(path, {"faults"}, std::chrono::seconds(30), reply));
    // The old socket file is still at the path; the new server starts on it and answers.
    CZarvControlServer again(cloud, path);
    again.Start();
    ASSERT_TRUE(SendZarvControl(path, {"faults"}, std::chrono::seconds(30), reply)) << reply;
    EXPECT_EQ(reply, "ok none");
}

// Start throws for a path holding a regular file, and for a path too long for a Unix socket
// address.
TEST(ZarvControlTest, RefusesAPathThatIsNotItsSocket)
{
    zarv::test::TempDir dir;
    const auto file = dir.path() / "not-a-socket";
    // A regular file at the socket path, written to check that it stays untouched.
    std::ofstream(file) << "keep me";
    CZarvCloud cloud(Cloud());
    CZarvControlServer server(cloud, file.string());
    // Start must refuse rather than remove the file.
    EXPECT_THROW(server.Start(), std::runtime_error);
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    // The first line of the file is still what was written.
    EXPECT_EQ(kept, "keep me") << "a file that is not a socket is never removed";
    // 201 characters is more than a Unix socket address can hold (108 bytes on Linux).
    CZarvControlServer tooLong(cloud, "/" + std::string(200, 'x'));
    EXPECT_THROW(tooLong.Start(), std::runtime_error);
    std::string reply;
    // No socket at this path: SendZarvControl returns false and puts the reason, containing
    // "cannot reach", in the reply.
    EXPECT_FALSE(SendZarvControl((dir.path() / "none.sock").string(), {"faults"}, std::chrono::seconds(5), reply));
    EXPECT_NE(reply.find("cannot reach"), std::string::npos) << reply;
}

} // namespace
