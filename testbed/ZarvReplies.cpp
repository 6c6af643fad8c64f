// What zarv-cloud answers to each exchange, apart from sockets.
#include "testbed/ZarvCloud.h"

#include "platform/linux/DnsMessage.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>

namespace zarv::testbed {

using namespace zarv::platform;

namespace {

// Builds zarv-cloud's answers as bytes, apart from sockets: HTTP replies for the connection check,
// location lookup and JSON-RPC registration, and DNS replies, each driven by a ZarvScenario and
// the fault chosen for that exchange. ClassifyZarvRequest and BuildZarvHttpReply parse the head
// with the same ParseHead, so they agree on the exchange; an HTTP fault then overrides status and
// body after the normal answer is built. BuildZarvDnsReply answers single-question queries from
// the scenario's host, zones and marker before the fault reshapes answers, rcode or id.
// EscapeZarvHead renders a head printable on one line.
const char kConnectionPage[] = "<html><head><title>Zarv</title></head><body>Connect_test_succeeded</body></html>\n";

// A repeated header keeps its last value, since the map entry is overwritten.
struct Head {
    std::string method, target, version;
    std::map<std::string, std::string> headers; // lower-case names, values without outer blanks
};

// The cast through unsigned char keeps tolower's argument valid for bytes above 0x7F.
std::string Lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only spaces and tabs are removed; "  a b \t" gives "a b", and an all-blank string gives empty.
std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Lines without a colon are passed over: one client sends a second request line as a header.
Head ParseHead(const std::string& head)
{
    Head h;
    std::istringstream in(head);
    std::string line;
    bool first = true;
    // One trailing CR is removed, so heads with CRLF or bare LF lines both parse.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first) {
            std::istringstream words(line);
            // Missing words stay empty, so a short request line gives an empty method and is never
            // classified as Rpc.
            words >> h.method >> h.target >> h.version;
            first = false;
            continue;
        }
        // A blank line ends the head; anything after it is ignored.
        if (line.empty())
            break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // " X-Vexal-Cmd : 17;v=..." is stored under "x-vexal-cmd" with its value trimmed.
        h.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    return h;
}

// Any status not listed, such as one taken from a scenario location, gets "Status" as its phrase.
const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// The length is always stated and the connection always closed, so an empty body gives
// Content-Length: 0.
std::string Compose(int status, const std::string& contentType, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nServer: zarv-cloud\r\nContent-Type: " +
           contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The command header: 17; v="<key><address as 8 hex digits>".
bool DecodeCommand(const std::string& value, std::string& key, std::string& address)
{
    const size_t open = value.find("v=\"");
    // The value must start with "17;" and contain v=" somewhere; the closing quote is the last
    // quote anywhere in the value.
    if (value.compare(0, 3, "17;") != 0 || open == std::string::npos)
        return false;
    const size_t close = value.rfind('"');
    // When the only quote is the one in v=" (at open + 2), there is no closing quote.
    if (close <= open + 2)
        return false;
    const std::string inner = value.substr(open + 3, close - open - 3);
    // The last eight characters are the address and everything before them is the key, which may
    // be empty.
    if (inner.size() < 8)
        return false;
    uint32_t ip = 0;
    for (char c : inner.substr(inner.size() - 8)) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        ip = (ip << 4) | static_cast<uint32_t>(std::stoul(std::string(1, c), nullptr, 16));
    }
    key = inner.substr(0, inner.size() - 8);
    const in_addr a{htonl(ip)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    address = text;
    return true;
}

// Every line ends in a line feed; the third line echoes the key decoded from the request, which
// can differ from the location's own key.
std::string LocationBody(const ZarvLocation& loc, const std::string& address, const std::string& sentKey)
{
    // Key, three lines the agent does not read (the address asked for among them), and the
    // location's decimal id.
    return loc.key + "\n" + address + "\n" + sentKey + "\nzarv-cloud\n" + std::to_string(loc.id) + "\n";
}

// Always one JSON-RPC 2.0 object on a single line: a body that is not an object gets -32700, a
// wrong method or params shape gets -32602.
std::string RpcReply(const ZarvScenario& scenario, const std::string& body)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value request;
    std::string errors;
    Json::Value reply(Json::objectValue);
    reply["jsonrpc"] = "2.0";
    if (!reader->parse(body.data(), body.data() + body.size(), &request, &errors) || !request.isObject()) {
        reply["error"]["code"] = -32700;
        reply["error"]["message"] = "Parse error";
        reply["id"] = Json::Value::null;
    } else if (request["method"] != "account_user_add_from_zarv" || !request["params"].isArray() ||
               request["params"].size() < 4 || !request["params"][0].isString() ||
               !request["params"][3].isObject() || request["params"][3].size() != 1) {
        reply["error"]["code"] = -32602;
        reply["error"]["message"] = "Invalid params";
        reply["id"] = request["id"];
    } else {
        const Json::Value& params = request["params"];
        // params[3] has exactly one member; its name keys the result.
        const std::string guid = params[3].getMemberNames().front();
        const Json::Value& who = params[3][guid];
        const std::string key = params[0].asString();
        // A missing or non-string upn becomes empty, which matches only an account with an empty
        // upn or the "*" account.
        const std::string upn = who.isObject() && who["upn"].isString() ? who["upn"].asString() : "";
        const ZarvLocation* location = nullptr;
        // The first location whose key equals params[0] is taken; an empty key never matches, and
        // locations with status 404 are skipped.
        for (const auto& loc : scenario.locations)
            if (location == nullptr && !key.empty() && loc.key == key && loc.status != 404)
                location = &loc;
        // An exact upn wins over the "*" account.
        const ZarvAccount* account = nullptr;
        // "*" is taken only while nothing is chosen, but a later exact match overwrites it; of two
        // exact matches the last one wins.
        for (const auto& a : scenario.accounts)
            if (a.upn == upn || (a.upn == "*" && account == nullptr))
                account = &a;
        // No matching location is answered like a False registration.
        const ZarvRegistration result = location != nullptr ? location->registration : ZarvRegistration::False;
        // Accept with no matching account falls through to a false result.
        if (result == ZarvRegistration::Accept && account != nullptr) {
            reply["result"][guid]["id"] = std::to_string(account->id);
            reply["result"][guid]["name"] = account->name;
        } else if (result == ZarvRegistration::Null) {
            reply["result"] = Json::Value::null;
        } else if (result == ZarvRegistration::Error) {
            reply["error"]["code"] = -32000;
            reply["error"]["message"] = "registration refused";
        } else if (result == ZarvRegistration::SqlState) {
            reply["result"] = "SQLSTATE[23000]: Integrity constraint violation";
        } else {
            reply["result"] = false;
        }
        reply["id"] = request["id"];
    }
    Json::StreamWriterBuilder writer;
    // Empty indentation writes the JSON compactly on one line.
    writer["indentation"] = "";
    return Json::writeString(writer, reply);
}

std::string TypeName(uint16_t type)
{
    switch (type) {
    case kDnsTypeA: return "A";
    case kDnsTypeCname: return "CNAME";
    case kDnsTypeAaaa: return "AAAA";
    default: return "type " + std::to_string(type);
    }
}

// "a.example" is in "example", while "aexample" is not, because the character before the suffix
// must be a dot.
bool InZone(const std::string& name, const std::string& zone)
{
    return SameDnsName(name, zone) ||
           (name.size() > zone.size() && name[name.size() - zone.size() - 1] == '.' &&
            SameDnsName(name.substr(name.size() - zone.size()), zone));
}

} // namespace

// A POST to any target beginning with "/api/zarv" is Rpc; otherwise an x-vexal-cmd header makes it
// Location; everything else is Connection, with the method compared case-sensitively.
ZarvExchange ClassifyZarvRequest(const std::string& head)
{
    const Head h = ParseHead(head);
    if (h.method == "POST" && h.target.compare(0, 9, "/api/zarv") == 0)
        return ZarvExchange::Rpc;
    if (h.headers.count("x-vexal-cmd") != 0)
        return ZarvExchange::Location;
    return ZarvExchange::Connection;
}

ZarvHttpReply BuildZarvHttpReply(const ZarvScenario& scenario, const std::string& head, const std::string& body,
                                 ZarvFault::Kind fault)
{
    const Head h = ParseHead(head);
    ZarvHttpReply reply;
    reply.kind = ClassifyZarvRequest(head);
    // Starts from a plain-text 404, which stays unless the exchange's handling below replaces it.
    int status = 404;
    std::string type = "text/plain";
    std::string content = "not found\n";
    switch (reply.kind) {
    case ZarvExchange::Rpc:
        status = 200;
        type = "application/json-rpc";
        content = RpcReply(scenario, body);
        break;
    case ZarvExchange::Location: {
        std::string key, address;
        // at cannot throw here, because Location is chosen only when this header is present.
        if (!DecodeCommand(h.headers.at("x-vexal-cmd"), key, address)) {
            status = 400;
            content = "bad command\n";
            break;
        }
        if (const ZarvLocation* loc = FindZarvLocation(scenario.locations, address)) {
            status = loc->status;
            content = LocationBody(*loc, address, key);
        }
        // A location whose configured status is 404 gets this body too, just like an unmatched
        // address.
        if (status == 404)
            content = "unknown location\n";
        break;
    }
    default:
        // The connection exchange answers only GET of "/"; any other target keeps the 404.
        if (h.method == "GET" && h.target == "/") {
            status = 200;
            type = "text/html";
            content = kConnectionPage;
        }
        break;
    }
    // HTTP faults override after the normal answer is built; EmptyBody keeps the content type but
    // forces 200, and other fault kinds leave the reply unchanged.
    if (fault == ZarvFault::Kind::Status404) {
        status = 404;
        type = "text/plain";
        content = "not found\n";
    } else if (fault == ZarvFault::Kind::Status500) {
        status = 500;
        type = "text/plain";
        content = "internal error\n";
    } else if (fault == ZarvFault::Kind::EmptyBody) {
        status = 200;
        content.clear();
    }
    reply.bytes = Compose(status, type, content);
    return reply;
}

// Empty bytes mean no reply; question is filled once the query is accepted, so a dropped query
// still reports what was asked.
std::string BuildZarvDnsReply(const ZarvScenario& scenario, const std::string& query, const std::string& source,
                              const ZarvFault& fault, std::string& question)
{
    question.clear();
    DnsMessage q;
    // Only BadHeader rejects the parse; responses, non-zero opcodes and anything but one question
    // are also refused.
    if (ParseDnsMessage(query, q) == DnsParse::BadHeader || q.response || q.opcode != 0 || q.questions.size() != 1)
        return {};
    const std::string& name = q.questions[0].name;
    const uint16_t type = q.questions[0].type;
    question = name + " " + TypeName(type);
    if (fault.kind == ZarvFault::Kind::Drop)
        return {};

    std::vector<std::string> addresses;
    uint8_t rcode = 0;
    if (SameDnsName(name, "-.-")) {
        // This name is answered with the scenario's externalAddress, or the query's own source
        // when that is empty.
        addresses.push_back(scenario.externalAddress.empty() ? source : scenario.externalAddress);
    } else if (!scenario.host.empty() && SameDnsName(name, scenario.host)) {
        addresses = scenario.addresses;
    } else {
        bool inZone = false;
        bool aboveZone = false; // an ancestor of a zone exists, with nothing of its own
        for (const auto& zone : scenario.zones) {
            inZone = inZone || InZone(name, zone);
            // aboveZone marks a name that is an ancestor of some zone, such as "example" when
            // "a.example" is a zone, or the empty name.
            aboveZone = aboveZone || name.empty() || InZone(zone, name);
        }
        // Order of choice: zone address, then marker, then NXDOMAIN; an ancestor of a zone instead
        // gets an empty NOERROR answer.
        if (inZone)
            addresses.push_back(scenario.zoneAddress);
        else if (!scenario.marker.empty())
            addresses.push_back(scenario.marker);
        else if (!aboveZone)
            rcode = kDnsRcodeNxDomain;
    }
    // Only A queries get addresses; other types get no answers with the rcode chosen above.
    if (type != kDnsTypeA)
        addresses.clear();

    std::vector<DnsRecord> answers;
    std::string owner = name;
    // With CnameBeforeA, "x" gets a CNAME to "alias.x" and the A records are owned by the alias,
    // all with TTL 60.
    if (fault.kind == ZarvFault::Kind::CnameBeforeA && !addresses.empty()) {
        owner = "alias." + name;
        answers.push_back(MakeDnsCnameRecord(name, owner, 60));
    }
    for (const auto& a : addresses)
        answers.push_back(MakeDnsARecord(owner, a, 60));
    // NoA also forces rcode 0, turning an NXDOMAIN into an empty NOERROR answer.
    if (fault.kind == ZarvFault::Kind::NoA) {
        answers.clear();
        rcode = 0;
    } else if (fault.kind == ZarvFault::Kind::Rcode) {
        answers.clear();
        rcode = static_cast<uint8_t>(fault.rcode & 0x0F);
    }
    std::string reply = BuildDnsReply(q, rcode, answers, true);
    // The first two bytes hold the DNS message id in network order; adding one wraps 0xFFFF to 0.
    if (fault.kind == ZarvFault::Kind::WrongId) {
        const uint16_t other = static_cast<uint16_t>(q.id + 1);
        reply[0] = static_cast<char>(other >> 8);
        reply[1] = static_cast<char>(other & 0xFF);
    }
    return reply;
}

// CR, LF, quote and backslash become backslash escapes, other control bytes and every byte from
// 0x7F up become \x with two lower-case hex digits; a CR LF ending turns into the four characters
// \r\n.
std::string EscapeZarvHead(const std::string& head)
{
    std::string out;
    for (unsigned char c : head) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                const char hex[] = "0123456789abcdef";
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

} // namespace zarv::testbed
