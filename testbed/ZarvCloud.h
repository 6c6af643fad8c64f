#pragma once
// zarv-cloud: the stand-in for the cloud filtering service, in-process for unit tests and as
// the program `zarv-cloud` for integration tests and the demo. It answers the four exchanges
// the agent relies on:
//   connection   GET "/" over HTTP          -> a page holding "Connect_test_succeeded"
//   dns          A queries over UDP         -> the host's addresses; for "-.-" the querying
//                                              address (or the scenario's external address);
//                                              names in `zones` get `zoneAddress`; with a
//                                              `marker`, every other name gets the marker
//                                              (the filtering resolver, showing who answered)
//   location     GET with "X-Vexal-Cmd"     -> an address in a known network: its status
//                (HTTP or HTTPS)               (200/202) and a body of key, three lines, decimal
//                                              id; a network listed with 404, or none: 404
//   rpc          POST "/api/zarv" over TLS  -> JSON-RPC registration reply: the result the
//                                              key's location names
// Any TCP listener answers any HTTP exchange; the request decides which. Every exchange is
// logged as one line: kind, peer, the escaped request head, the fault applied.
//
// Faults apply to the n-th request of an exchange kind counted from the moment they were set
// (or to every request), and can be switched while the cloud runs. The TLS faults
// (wrong-certificate, unknown-ca, hang-handshake) act before the request is known: they count
// TLS connections, whatever their exchange.
//
// Start, Stop and the destructor are called from one thread; every other operation is safe
// from any thread. The cloud serves from its own threads, all joined by Stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarv::testbed {

enum class ZarvExchange { Any, Connection, Dns, Location, Rpc };

// Scenario names: "any", "connection", "dns", "location", "rpc".
const char* ExchangeName(ZarvExchange kind);

struct ZarvFault {
    enum class Kind {
        None,
        // TCP exchanges
        Delay,            // reply after `delay` (DNS too, holding that listener's next queries)
        Hang,             // read the request, never answer; the connection stays until Stop
        CloseMidReply,    // half the reply, then close
        Garbage,          // bytes that are not HTTP, then close
        Raw,              // `raw` as the whole reply, then close
        KeepOpen,         // the whole reply, then keep the connection open until Stop
        Status404,
        Status500,
        EmptyBody,        // 200 with an empty body
        HugeReply,        // 200 with `bytes` of body: blanks, then the reply the request would get
        WrongCertificate, // TLS handshake with the scenario's wrong certificate (another host's name)
        UnknownCa,        // TLS handshake with the scenario's certificate from a CA nobody trusts
        HangHandshake,    // accept the TCP connection, never start TLS
        // DNS
        Drop,             // no reply
        WrongId,          // the reply carries another id
        OtherSource,      // the reply leaves from `source` (default: another port of the address queried)
        CnameBeforeA,     // a CNAME record precedes the A record
        NoA,              // an empty answer
        Rcode,            // an error reply with `rcode`
    };
    ZarvExchange exchange = ZarvExchange::Any;
    Kind kind = Kind::None;
    std::string at;       // only requests to this local address (empty: any); `request` counts those
    unsigned request = 0; // 1 = the first request after the faults were set; 0 = every request
    std::chrono::milliseconds delay{0};
    std::string raw;
    int rcode = 2;
    std::string source; // OtherSource: a local IPv4 address to send from
    uint64_t bytes = 100ull * 1024 * 1024; // HugeReply: the body's length
};

// Scenario names: "none", "delay", "hang", "close-mid-reply", "garbage", "raw", "keep-open",
// "404", "500", "empty-body", "huge-reply", "wrong-certificate", "unknown-ca", "hang-handshake", "drop",
// "wrong-id", "other-source", "cname-before-a", "no-a", "rcode".
const char* FaultName(ZarvFault::Kind kind);
// The reverse of ExchangeName and FaultName; false for a name that is none of them.
bool ExchangeByName(const std::string& name, ZarvExchange& kind);
bool FaultByName(const std::string& name, ZarvFault::Kind& kind);

struct ZarvListener {
    enum class Protocol { Http, Https, Dns };
    Protocol protocol = Protocol::Http;
    std::string address = "127.0.0.1"; // IPv4; "0.0.0.0" answers on every address
    uint16_t port = 0;                 // 0: the system picks one (see CZarvCloud::Port)
};

// What a registration with a location's key gets.
enum class ZarvRegistration {
    Accept,   // the account whose upn matches (or the "*" account); "result":false without one
    False,    // "result":false
    Null,     // "result":null
    Error,    // an "error" member
    SqlState, // "result":"SQLSTATE[...]"
};

// Scenario names: "accept", "false", "null", "error", "sqlstate".
const char* RegistrationName(ZarvRegistration result);

struct ZarvLocation {
    std::string address; // external IPv4 address (with `prefix`: the network) the location is known by
    std::string key;
    long long id = 0;
    int status = 200;    // 200 or 202; 404 lists a network the cloud does not know
    int prefix = 32;     // network prefix length
    ZarvRegistration registration = ZarvRegistration::Accept;
};

// The first location whose network holds `address`, or null.
const ZarvLocation* FindZarvLocation(const std::vector<ZarvLocation>& locations, const std::string& address);

struct ZarvAccount {
    std::string upn;     // "alice@corp.example"; "*" stands for any user
    std::string name;
    long long id = 0;
};

struct ZarvScenario {
    std::vector<ZarvListener> listeners;
    std::string host;                    // the service's host name ("zarv.example")
    std::vector<std::string> addresses;  // its A records
    std::string externalAddress;         // "-.-" answer; empty: the query's source address
    std::vector<std::string> zones;      // other names answered, lower case, no trailing dot
    std::string zoneAddress;             // the A record for names in `zones`
    std::string marker;                  // the A record for every other name; empty: NXDOMAIN
    std::vector<ZarvLocation> locations;
    std::vector<ZarvAccount> accounts;
    std::vector<ZarvFault> faults;
    // PEM files for the TLS listeners: the served certificate chain and key; the ones the
    // wrong-certificate fault serves instead (by custom, from the trusted CA for another name);
    // and the ones the unknown-ca fault serves (for the right name, from a CA nobody trusts).
    std::string certFile, keyFile, wrongCertFile, wrongKeyFile, unknownCaCertFile, unknownCaKeyFile;
};

// Reads a scenario from JSON text. Throws std::runtime_error with the reason when the text or
// a value is not usable. Layout (every member optional):
//   {"listeners": [{"protocol": "http"|"https"|"dns", "address": "127.0.0.1", "port": 0}],
//    "host": "zarv.example", "addresses": ["192.0.2.10"], "externalAddress": "",
//    "zones": ["zarv.test"], "zoneAddress": "198.51.100.7",
//    "marker": "203.0.113.77",
//    "locations": [{"address": "203.0.113.5", "key": "K1", "id": 42, "status": 200},
//                  {"network": "10.12.0.0/24", "key": "K2", "id": 12, "status": 202,
//                   "registration": "accept"|"false"|"null"|"error"|"sqlstate"}],
//    "accounts": [{"upn": "alice@corp", "name": "alice", "id": 1234}, {"upn": "*", ...}],
//    "faults": [{"exchange": "location", "fault": "hang", "at": "192.0.2.10", "request": 1, "delayMs": 0,
//                "raw": "", "rcode": 2, "source": "127.0.0.2", "bytes": 104857600}],
//    "tls": {"cert": "server.pem", "key": "server.key", "wrongCert": "...", "wrongKey": "...",
//            "unknownCaCert": "...", "unknownCaKey": "..."}}
ZarvScenario ParseZarvScenario(const std::string& json);

// A cloud that only resolves: one DNS listener on address:port answering A queries for names in
// `zones` with `zoneAddress`.
ZarvScenario ZarvResolverScenario(const std::string& address, uint16_t port, std::vector<std::string> zones,
                                  const std::string& zoneAddress);

// What the cloud answers, apart from sockets; the serving threads and the tests use these.
struct ZarvHttpReply {
    ZarvExchange kind = ZarvExchange::Connection;
    std::string bytes; // the whole reply: status line, headers, body
};
// The reply to one HTTP request (`head` up to and including the empty line, then `body`).
ZarvHttpReply BuildZarvHttpReply(const ZarvScenario& scenario, const std::string& head, const std::string& body,
                                 ZarvFault::Kind fault);
// Which exchange a request head asks for.
ZarvExchange ClassifyZarvRequest(const std::string& head);
// The reply to one DNS query datagram from `source` (dotted IPv4) with `fault` applied; empty
// when the datagram is not a query with one question, or the fault drops it. `question` gets
// "name type" for the log.
std::string BuildZarvDnsReply(const ZarvScenario& scenario, const std::string& query, const std::string& source,
                              const ZarvFault& fault, std::string& question);
// A request head for the log: CR, LF, quote, backslash and unprintable bytes escaped.
std::string EscapeZarvHead(const std::string& head);

class CZarvCloud {
public:
    explicit CZarvCloud(ZarvScenario scenario);
    ~CZarvCloud(); // Stop
    CZarvCloud(const CZarvCloud&) = delete;
    CZarvCloud& operator=(const CZarvCloud&) = delete;

    // Binds every listener and starts serving. Throws std::runtime_error (nothing left bound)
    // when a listener cannot be bound or the TLS files cannot be loaded.
    void Start();
    // Closes every connection and listener and joins every thread. Harmless twice.
    void Stop();

    // The bound port of scenario listener `index` (after Start).
    uint16_t Port(size_t index) const;

    // Replaces the faults; request counts start again from zero.
    void SetFaults(std::vector<ZarvFault> faults);
    // The faults in force.
    std::vector<ZarvFault> Faults() const;
    // Takes everything but the listeners from `scenario` (faults as SetFaults). Certificate
    // files are loaded again; on a load failure the old ones stay and this throws.
    void Reload(ZarvScenario scenario);

    // The exchange log so far (the latest 100000 lines at most), one line each, oldest first:
    //   <kind> <peer address:port> "<request head, escaped>" <fault name>
    std::vector<std::string> LogLines() const;
    // Each HTTP request as received, head and body (the latest 1000 at most), oldest first.
    std::vector<std::string> RawRequests() const;
    // How many exchanges of `kind` were logged (Any: all).
    size_t Exchanges(ZarvExchange kind) const;
    // Also hands each new line to `sink` (called on a serving thread, under no cloud lock).
    void SetLogSink(std::function<void(const std::string&)> sink);

    // Appends a line to the exchange log as if it were an exchange (control requests, reloads).
    void Note(const std::string& kind, const std::string& text, const std::string& outcome);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// One control request against a running cloud, the words of `zarv-cloud ctl`:
//   fault <exchange> <fault> [<delay ms> | <raw reply>]  every request of that exchange gets the
//                                                         fault (replacing its earlier faults)
//   clear [<exchange>]                                    no faults (for that exchange)
//   faults                                                the faults in force
// The reply is one line: "ok" and what is in force now, or "error: " and why.
std::string ZarvControl(CZarvCloud& cloud, const std::vector<std::string>& words);

// Serves control requests on a Unix stream socket at `path`, one line in, one line out per
// connection, on a thread of its own. Start throws std::runtime_error when the socket cannot be
// made; Stop (or the destructor) joins the thread and removes the socket file. Use from one thread.
class CZarvControlServer {
public:
    CZarvControlServer(CZarvCloud& cloud, std::string path);
    ~CZarvControlServer();
    CZarvControlServer(const CZarvControlServer&) = delete;
    CZarvControlServer& operator=(const CZarvControlServer&) = delete;
    void Start();
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Sends one control request to the server at `path` and returns its reply line; false with the
// reason in `reply` when the server cannot be reached or does not answer within `limit`.
bool SendZarvControl(const std::string& path, const std::vector<std::string>& words, std::chrono::milliseconds limit,
                     std::string& reply);

} // namespace zarv::testbed
