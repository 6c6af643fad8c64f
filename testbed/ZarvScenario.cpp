// Reading a zarv-cloud scenario from its JSON text.
#include "testbed/ZarvCloud.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zarv::testbed {

namespace {

// Reads a scenario from JSON and maps exchange, fault and registration names both ways. Three
// Named tables pair each enum value with its text: ExchangeByName and FaultByName look names up
// without throwing, as ZarvControl needs, while ValueOf throws through Bad, so a scenario with an
// unknown name is refused. ParseZarvScenario reads each top-level key through small helpers that
// give a missing key its default and throw std::runtime_error prefixed "scenario: " on a wrong
// type or range. Host names and zones are lower-cased with trailing dots removed. FindZarvLocation
// matches an IPv4 address against each location's network, first match in list order.
template <typename T>
struct Named {
    T value;
    const char* name;
};

// "any" is an exchange value of its own, not a wildcard in this table.
const Named<ZarvExchange> kExchanges[] = {
    {ZarvExchange::Any, "any"},           {ZarvExchange::Connection, "connection"}, {ZarvExchange::Dns, "dns"},
    {ZarvExchange::Location, "location"}, {ZarvExchange::Rpc, "rpc"},
};

// The HTTP status faults are named by their numbers, "404" and "500".
const Named<ZarvFault::Kind> kFaults[] = {
    {ZarvFault::Kind::None, "none"},
    {ZarvFault::Kind::Delay, "delay"},
    {ZarvFault::Kind::Hang, "hang"},
    {ZarvFault::Kind::CloseMidReply, "close-mid-reply"},
    {ZarvFault::Kind::Garbage, "garbage"},
    {ZarvFault::Kind::Raw, "raw"},
    {ZarvFault::Kind::KeepOpen, "keep-open"},
    {ZarvFault::Kind::Status404, "404"},
    {ZarvFault::Kind::Status500, "500"},
    {ZarvFault::Kind::EmptyBody, "empty-body"},
    {ZarvFault::Kind::HugeReply, "huge-reply"},
    {ZarvFault::Kind::WrongCertificate, "wrong-certificate"},
    {ZarvFault::Kind::UnknownCa, "unknown-ca"},
    {ZarvFault::Kind::HangHandshake, "hang-handshake"},
    {ZarvFault::Kind::Drop, "drop"},
    {ZarvFault::Kind::WrongId, "wrong-id"},
    {ZarvFault::Kind::OtherSource, "other-source"},
    {ZarvFault::Kind::CnameBeforeA, "cname-before-a"},
    {ZarvFault::Kind::NoA, "no-a"},
    {ZarvFault::Kind::Rcode, "rcode"},
};

const Named<ZarvRegistration> kRegistrations[] = {
    {ZarvRegistration::Accept, "accept"}, {ZarvRegistration::False, "false"},
    {ZarvRegistration::Null, "null"},     {ZarvRegistration::Error, "error"},
    {ZarvRegistration::SqlState, "sqlstate"},
};

// A value missing from the table gives "?".
template <typename T, size_t N>
const char* NameOf(const Named<T> (&table)[N], T value)
{
    for (const auto& e : table)
        if (e.value == value)
            return e.name;
    return "?";
}

[[noreturn]] void Bad(const std::string& what)
{
    throw std::runtime_error("scenario: " + what);
}

// Names match exactly and case-sensitively; an unknown name throws, so this never returns without
// a value.
template <typename T, size_t N>
T ValueOf(const Named<T> (&table)[N], const std::string& name, const char* what)
{
    for (const auto& e : table)
        if (name == e.name)
            return e.value;
    Bad(std::string("unknown ") + what + " \"" + name + "\"");
}

bool IsIpv4(const std::string& text)
{
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A missing key or JSON null gives the fallback; any other non-string throws.
std::string Text(const Json::Value& obj, const char* key, const std::string& fallback = {})
{
    const Json::Value& v = obj[key];
    if (v.isNull())
        return fallback;
    if (!v.isString())
        Bad(std::string("\"") + key + "\" is not a string");
    return v.asString();
}

// The fallback is returned unchecked; a present value must be a whole number within low and high,
// both included.
long long Number(const Json::Value& obj, const char* key, long long fallback, long long low, long long high)
{
    const Json::Value& v = obj[key];
    if (v.isNull())
        return fallback;
    if (!v.isIntegral())
        Bad(std::string("\"") + key + "\" is not a whole number");
    const long long n = v.asInt64();
    if (n < low || n > high)
        Bad(std::string("\"") + key + "\" out of range: " + std::to_string(n));
    return n;
}

// An empty result, missing or given as "", means not set and is not checked as an address.
std::string Address(const Json::Value& obj, const char* key, const std::string& fallback = {})
{
    std::string a = Text(obj, key, fallback);
    if (!a.empty() && !IsIpv4(a))
        Bad(std::string("\"") + key + "\" is not an IPv4 address: " + a);
    return a;
}

// A missing key gives a shared static empty list, so callers can loop without a check.
const Json::Value& Array(const Json::Value& root, const char* key)
{
    static const Json::Value empty(Json::arrayValue);
    const Json::Value& v = root[key];
    if (v.isNull())
        return empty;
    if (!v.isArray())
        Bad(std::string("\"") + key + "\" is not a list");
    return v;
}

// "Example.COM." becomes "example.com"; every trailing dot is removed.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// Callers check the address first; an unparsable one would leave the zero-initialized value.
uint32_t HostOrder(const std::string& address)
{
    in_addr a{};
    ::inet_pton(AF_INET, address.c_str(), &a);
    return ntohl(a.s_addr);
}

uint32_t Mask(int prefix)
{
    // 24 gives 0xFFFFFF00 and 0 gives 0, matching every address; the special cases avoid a shift
    // by 32.
    return prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
}

// "10.12.0.0/24" into the location; the network's own address need not be the first one.
void ReadNetwork(const std::string& text, ZarvLocation& loc)
{
    const size_t slash = text.find('/');
    loc.address = text.substr(0, slash);
    if (!IsIpv4(loc.address))
        Bad("\"network\" is not an IPv4 network: " + text);
    // Without a slash the network is the single host, prefix 32.
    if (slash == std::string::npos) {
        loc.prefix = 32;
        return;
    }
    const std::string bits = text.substr(slash + 1);
    // One or two digits up to 32 are allowed: "/24" passes, while "/", "/33" and "/024" are
    // refused.
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(bits) > 32)
        Bad("\"network\" has a bad prefix length: " + text);
    loc.prefix = std::stoi(bits);
}

} // namespace

// On false, kind is left untouched.
bool ExchangeByName(const std::string& name, ZarvExchange& kind)
{
    for (const auto& e : kExchanges)
        if (name == e.name) {
            kind = e.value;
            return true;
        }
    return false;
}

bool FaultByName(const std::string& name, ZarvFault::Kind& kind)
{
    for (const auto& e : kFaults)
        if (name == e.name) {
            kind = e.value;
            return true;
        }
    return false;
}

const char* RegistrationName(ZarvRegistration result)
{
    return NameOf(kRegistrations, result);
}

const ZarvLocation* FindZarvLocation(const std::vector<ZarvLocation>& locations, const std::string& address)
{
    if (!IsIpv4(address))
        return nullptr;
    const uint32_t ip = HostOrder(address);
    for (const auto& loc : locations) {
        const uint32_t mask = Mask(loc.prefix);
        if ((HostOrder(loc.address) & mask) == (ip & mask))
            return &loc;
    }
    return nullptr;
}

const char* ExchangeName(ZarvExchange kind)
{
    return NameOf(kExchanges, kind);
}

const char* FaultName(ZarvFault::Kind kind)
{
    return NameOf(kFaults, kind);
}

ZarvScenario ZarvResolverScenario(const std::string& address, uint16_t port, std::vector<std::string> zones,
                                  const std::string& zoneAddress)
{
    ZarvScenario s;
    ZarvListener dns;
    dns.protocol = ZarvListener::Protocol::Dns;
    dns.address = address;
    dns.port = port;
    s.listeners.push_back(dns);
    for (auto& z : zones)
        s.zones.push_back(Lower(z));
    s.zoneAddress = zoneAddress;
    return s;
}

ZarvScenario ParseZarvScenario(const std::string& json)
{
    Json::CharReaderBuilder builder;
    // strictRoot requires an object or array at the root, and rejectDupKeys makes a repeated key
    // an error.
    builder["strictRoot"] = true;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors))
        Bad("not JSON: " + errors);
    if (!root.isObject())
        Bad("not an object");

    ZarvScenario s;
    for (const auto& l : Array(root, "listeners")) {
        ZarvListener listener;
        const std::string protocol = Text(l, "protocol", "http");
        if (protocol == "http")
            listener.protocol = ZarvListener::Protocol::Http;
        else if (protocol == "https")
            listener.protocol = ZarvListener::Protocol::Https;
        else if (protocol == "dns")
            listener.protocol = ZarvListener::Protocol::Dns;
        else
            Bad("unknown listener protocol \"" + protocol + "\"");
        // The default applies only when the key is missing; an explicit "" reaches the
        // empty-address error below.
        listener.address = Address(l, "address", "127.0.0.1");
        if (listener.address.empty())
            Bad("listener without an address");
        listener.port = static_cast<uint16_t>(Number(l, "port", 0, 0, 65535));
        s.listeners.push_back(listener);
    }
    // The host is lower-cased so it compares like the zones.
    s.host = Lower(Text(root, "host"));
    for (const auto& a : Array(root, "addresses")) {
        if (!a.isString() || !IsIpv4(a.asString()))
            Bad("\"addresses\" holds something that is not an IPv4 address");
        s.addresses.push_back(a.asString());
    }
    s.externalAddress = Address(root, "externalAddress");
    for (const auto& z : Array(root, "zones")) {
        if (!z.isString() || z.asString().empty())
            Bad("\"zones\" holds something that is not a name");
        s.zones.push_back(Lower(z.asString()));
    }
    s.zoneAddress = Address(root, "zoneAddress");
    // Zones are answered with zoneAddress, so zones without it are refused.
    if (!s.zones.empty() && s.zoneAddress.empty())
        Bad("\"zones\" without \"zoneAddress\"");
    s.marker = Address(root, "marker");
    for (const auto& l : Array(root, "locations")) {
        ZarvLocation loc;
        loc.address = Address(l, "address");
        const std::string network = Text(l, "network");
        if (!network.empty() && !loc.address.empty())
            Bad("location with both \"address\" and \"network\"");
        if (!network.empty())
            ReadNetwork(network, loc);
        loc.key = Text(l, "key");
        loc.id = Number(l, "id", 0, 0, INT64_MAX);
        // A status of 404 also removes the location from registration matching and makes lookups
        // answer "unknown location".
        loc.status = static_cast<int>(Number(l, "status", 200, 100, 599));
        loc.registration = ValueOf(kRegistrations, Text(l, "registration", "accept"), "registration result");
        // Checked after ReadNetwork, which fills the address from the network.
        if (loc.address.empty())
            Bad("location without an address or network");
        s.locations.push_back(loc);
    }
    for (const auto& a : Array(root, "accounts")) {
        ZarvAccount account;
        account.upn = Text(a, "upn");
        account.name = Text(a, "name");
        account.id = Number(a, "id", 0, 0, INT64_MAX);
        s.accounts.push_back(account);
    }
    for (const auto& f : Array(root, "faults")) {
        ZarvFault fault;
        fault.exchange = ValueOf(kExchanges, Text(f, "exchange", "any"), "exchange");
        fault.kind = ValueOf(kFaults, Text(f, "fault", "none"), "fault");
        fault.at = Address(f, "at");
        fault.request = static_cast<unsigned>(Number(f, "request", 0, 0, UINT32_MAX));
        fault.delay = std::chrono::milliseconds(Number(f, "delayMs", 0, 0, 3600 * 1000));
        fault.raw = Text(f, "raw");
        // The default rcode is 2; the accepted range is 1 to 15, as in the control requests.
        fault.rcode = static_cast<int>(Number(f, "rcode", 2, 1, 15));
        fault.source = Address(f, "source");
        // The fallback is the field's own default, and at most 2 to the 40th is accepted.
        fault.bytes = static_cast<uint64_t>(Number(f, "bytes", static_cast<long long>(fault.bytes), 0, 1ll << 40));
        s.faults.push_back(fault);
    }
    // The tls object is optional; each file name inside it defaults to empty.
    const Json::Value& tls = root["tls"];
    if (!tls.isNull()) {
        if (!tls.isObject())
            Bad("\"tls\" is not an object");
        s.certFile = Text(tls, "cert");
        s.keyFile = Text(tls, "key");
        s.wrongCertFile = Text(tls, "wrongCert");
        s.wrongKeyFile = Text(tls, "wrongKey");
        s.unknownCaCertFile = Text(tls, "unknownCaCert");
        s.unknownCaKeyFile = Text(tls, "unknownCaKey");
    }
    return s;
}

} // namespace zarv::testbed
