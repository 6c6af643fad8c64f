#pragma once
// DNS messages on the wire: building queries and replies, and parsing either kind. Every byte
// parsed comes from the network, so every length and pointer is checked against the buffer and
// compression pointers may only point backwards. Pure functions; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarv::platform {

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeCname = 5;
constexpr uint16_t kDnsTypeAaaa = 28;
constexpr uint16_t kDnsClassIn = 1;
constexpr uint8_t kDnsRcodeServFail = 2;
constexpr uint8_t kDnsRcodeNxDomain = 3;

// Names are dotted text without the trailing dot ("" is the root). A label byte that is a dot,
// a backslash or not printable is written as "\DDD" so that two names compare equal only when
// their labels do.
struct DnsQuestion {
    std::string name;
    uint16_t type = 0;
    uint16_t qclass = kDnsClassIn;
};

struct DnsRecord {
    std::string name;
    uint16_t type = 0;
    uint16_t rclass = kDnsClassIn;
    uint32_t ttl = 0;
    std::string data;   // record data as on the wire (4 bytes for a well-formed A record)
    std::string target; // CNAME: the name the data names; empty otherwise
};

struct DnsMessage {
    uint16_t id = 0;
    bool response = false;      // QR
    uint8_t opcode = 0;
    bool authoritative = false; // AA
    bool truncated = false;     // TC
    bool recursionDesired = false;
    bool recursionAvailable = false;
    uint8_t rcode = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers; // authority and additional sections are not kept
};

enum class DnsParse {
    Ok,
    BadHeader,  // shorter than a header, or the question section does not parse
    BadRecords, // header and questions parse; the answer section does not
};

// Parses `size` bytes. With BadRecords, `out` holds the header and the questions.
DnsParse ParseDnsMessage(const uint8_t* data, size_t size, DnsMessage& out);
inline DnsParse ParseDnsMessage(const std::string& bytes, DnsMessage& out)
{
    return ParseDnsMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

// Wire form of a dotted name (labels 1..63 bytes, 255 in all, "\DDD" and "\." understood).
// False for a name that cannot be sent.
bool EncodeDnsName(const std::string& name, std::string& wire);

// Names compare without regard to ASCII letter case.
bool SameDnsName(const std::string& a, const std::string& b);

// A standard query with recursion desired and one question of class IN. Empty when the name
// cannot be encoded.
std::string BuildDnsQuery(uint16_t id, const std::string& name, uint16_t type);

// Whether `reply` is the reply to the query (id, name, type) sent: a response with that id and
// exactly that one question.
bool AnswersQuery(const DnsMessage& reply, uint16_t id, const std::string& name, uint16_t type);

// The first A record of a reply's answer: 0 and its dotted address; otherwise 9000 + rcode for
// an error rcode, 9501 when there is no A record, 9502 when the first A record's data is not
// 4 bytes. Records of other types ahead of it (a CNAME chain) are skipped.
uint32_t FirstARecord(const DnsMessage& reply, std::string& address);

// A reply to `query` (its id, opcode, RD and questions copied) with the given rcode and answer
// records; the answers' names are compressed against the first question where they equal it.
std::string BuildDnsReply(const DnsMessage& query, uint8_t rcode, const std::vector<DnsRecord>& answers,
                          bool authoritative);

// Records for BuildDnsReply. `ipv4` is dotted; an unparsable address gives empty data.
DnsRecord MakeDnsARecord(const std::string& name, const std::string& ipv4, uint32_t ttl);
DnsRecord MakeDnsCnameRecord(const std::string& name, const std::string& target, uint32_t ttl);

} // namespace zarv::platform
