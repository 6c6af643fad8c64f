/*
 * Parses and builds DNS messages in the standard wire format: a 12-byte header, then questions and
 * resource records whose names are length-prefixed labels, possibly compressed with pointers.
 * ParseDnsMessage reads the header flags, every question and every answer, decoding names into
 * dotted text in which non-printable bytes, spaces, dots and backslashes inside a label become
 * "\DDD" escapes; EncodeDnsName undoes that escaping, so a parsed name encodes back to its labels.
 * A client builds a query with BuildDnsQuery, matches the reply with AnswersQuery and takes an
 * address with FirstARecord; a server answers with BuildDnsReply, using records from
 * MakeDnsARecord and MakeDnsCnameRecord.
 */
#include "platform/linux/DnsMessage.h"

#include "platform/WinError.h"

#include <arpa/inet.h>

#include <cctype>

namespace zarv::platform {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWire = 255;

// Network byte order: bytes 0x12 0x34 give 0x1234.
uint16_t Read16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void Put16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

void Put32(std::string& out, uint32_t v)
{
    Put16(out, static_cast<uint16_t>(v >> 16));
    Put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

// A dot inside a label becomes "\046" (46 gives digits 0, 4, 6), so it cannot be mistaken for a
// label separator.
void AppendLabelText(std::string& name, const uint8_t* label, size_t len)
{
    if (!name.empty())
        name += '.';
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = label[i];
        if (c > 0x20 && c < 0x7F && c != '.' && c != '\\') {
            name += static_cast<char>(c);
        } else {
            const char digits[] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                                   static_cast<char>('0' + c % 10)};
            name.append(digits, sizeof digits);
        }
    }
}

// Reads the name at `pos`. `next` is the offset after the name where it sits (not where a
// pointer led). Every pointer must lead below the lowest offset read so far, which rules out
// loops; the name may not exceed 255 bytes on the wire.
bool ReadName(const uint8_t* data, size_t size, size_t pos, std::string& name, size_t& next)
{
    name.clear();
    size_t cur = pos;
    size_t lowest = pos;
    size_t wire = 1;
    bool jumped = false;
    for (;;) {
        if (cur >= size)
            return false;
        const uint8_t len = data[cur];
        if ((len & 0xC0) == 0xC0) {
            if (cur + 1 >= size)
                return false;
            // The low six bits of the first byte and the whole second byte form the offset; bytes
            // 0xC1 0x02 give (1 << 8) | 2 = 258.
            const size_t target = static_cast<size_t>(((len & 0x3F) << 8) | data[cur + 1]);
            if (target >= lowest)
                return false;
            // Only the first pointer sets `next`: the name ends in place right after those two
            // bytes, wherever later pointers lead.
            if (!jumped)
                next = cur + 2;
            jumped = true;
            lowest = target;
            cur = target;
            continue;
        }
        if ((len & 0xC0) != 0)
            return false; // extended label types are not used in replies we accept
        if (len == 0) {
            if (!jumped)
                next = cur + 1;
            return true;
        }
        if (cur + 1 + len > size)
            return false;
        wire += 1 + len;
        if (wire > kMaxNameWire)
            return false;
        AppendLabelText(name, data + cur + 1, len);
        cur += 1 + len;
    }
}

bool ReadQuestion(const uint8_t* data, size_t size, size_t& pos, DnsQuestion& q)
{
    size_t next = 0;
    // Type and class take four bytes after the name.
    if (!ReadName(data, size, pos, q.name, next) || next + 4 > size)
        return false;
    q.type = Read16(data + next);
    q.qclass = Read16(data + next + 2);
    pos = next + 4;
    return true;
}

// A record starts like a question (name, type, class); TTL and data follow.
bool ReadRecord(const uint8_t* data, size_t size, size_t& pos, DnsRecord& r)
{
    DnsQuestion head;
    size_t next = pos;
    // TTL takes four bytes and the data length two.
    if (!ReadQuestion(data, size, next, head) || next + 6 > size)
        return false;
    r.name = std::move(head.name);
    r.type = head.type;
    r.rclass = head.qclass;
    r.ttl = (static_cast<uint32_t>(Read16(data + next)) << 16) | Read16(data + next + 2);
    const size_t length = Read16(data + next + 4);
    const size_t start = next + 6;
    if (start + length > size)
        return false;
    r.data.assign(reinterpret_cast<const char*>(data + start), length);
    r.target.clear();
    if (r.type == kDnsTypeCname) {
        size_t end = 0;
        // Limiting the size to the record's end keeps the target's labels inside the record data,
        // while pointers may still lead back into earlier parts of the message; trailing bytes
        // after the name fail.
        if (!ReadName(data, start + length, start, r.target, end) || end != start + length)
            return false;
    }
    pos = start + length;
    return true;
}

} // namespace

DnsParse ParseDnsMessage(const uint8_t* data, size_t size, DnsMessage& out)
{
    out = DnsMessage{};
    // On a later failure, `out` keeps the header fields and the entries read before the bad one.
    if (data == nullptr || size < kHeaderSize)
        return DnsParse::BadHeader;
    out.id = Read16(data);
    const uint8_t flags1 = data[2];
    const uint8_t flags2 = data[3];
    // For flag bytes 0x81 0x80: response set, opcode 0, recursion desired and available, rcode 0.
    out.response = (flags1 & 0x80) != 0;
    out.opcode = static_cast<uint8_t>((flags1 >> 3) & 0x0F);
    out.authoritative = (flags1 & 0x04) != 0;
    out.truncated = (flags1 & 0x02) != 0;
    out.recursionDesired = (flags1 & 0x01) != 0;
    out.recursionAvailable = (flags2 & 0x80) != 0;
    out.rcode = static_cast<uint8_t>(flags2 & 0x0F);
    const unsigned questions = Read16(data + 4);
    // Authority and additional counts are not read; parsing stops after the answers and ignores
    // any bytes beyond them.
    const unsigned answers = Read16(data + 6);

    size_t pos = kHeaderSize;
    for (unsigned i = 0; i < questions; ++i) {
        DnsQuestion q;
        if (!ReadQuestion(data, size, pos, q))
            return DnsParse::BadHeader;
        out.questions.push_back(std::move(q));
    }
    for (unsigned i = 0; i < answers; ++i) {
        DnsRecord r;
        if (!ReadRecord(data, size, pos, r))
            return DnsParse::BadRecords;
        out.answers.push_back(std::move(r));
    }
    return DnsParse::Ok;
}

bool EncodeDnsName(const std::string& name, std::string& wire)
{
    wire.clear();
    std::string label;
    auto flush = [&]() {
        // Empty labels, as in "a..b", and labels over 63 bytes fail the whole encoding.
        if (label.empty() || label.size() > 63)
            return false;
        wire += static_cast<char>(label.size());
        wire += label;
        label.clear();
        return true;
    };
    // A trailing dot is dropped unless a backslash precedes it, so "example.com." and
    // "example.com" encode alike.
    const size_t end = (!name.empty() && name.back() == '.' && (name.size() < 2 || name[name.size() - 2] != '\\'))
                           ? name.size() - 1
                           : name.size();
    for (size_t i = 0; i < end; ++i) {
        const char c = name[i];
        if (c == '.') {
            if (!flush())
                return false;
        } else if (c == '\\') {
            if (i + 1 >= end)
                return false;
            // "\046" adds byte 46; "\300" fails because it exceeds 255; a backslash before any
            // other character adds that character literally, so "\." adds a dot to the label.
            if (i + 3 < end && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
                const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
                if (v > 255)
                    return false;
                label += static_cast<char>(v);
                i += 3;
            } else {
                label += name[++i];
            }
        } else {
            label += c;
        }
    }
    // An empty name or "." yields only the zero byte, the root.
    if (end > 0 && !flush())
        return false;
    wire += '\0';
    // The 255-byte limit includes the closing zero byte.
    return wire.size() <= kMaxNameWire;
}

// Only ASCII letters are folded; every other byte, escapes included, must match exactly.
bool SameDnsName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// An unencodable name gives an empty string, which callers must check before sending.
std::string BuildDnsQuery(uint16_t id, const std::string& name, uint16_t type)
{
    std::string wire;
    if (!EncodeDnsName(name, wire))
        return {};
    std::string out;
    Put16(out, id);
    Put16(out, 0x0100); // standard query, recursion desired
    Put16(out, 1);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    out += wire;
    Put16(out, type);
    Put16(out, kDnsClassIn);
    return out;
}

bool AnswersQuery(const DnsMessage& reply, uint16_t id, const std::string& name, uint16_t type)
{
    // These checks tie a reply to its query: the same id, a standard query, and exactly one
    // question with the asked type, class IN and name, case ignored.
    return reply.response && reply.id == id && reply.opcode == 0 && reply.questions.size() == 1 &&
           reply.questions[0].type == type && reply.questions[0].qclass == kDnsClassIn &&
           SameDnsName(reply.questions[0].name, name);
}

uint32_t FirstARecord(const DnsMessage& reply, std::string& address)
{
    address.clear();
    // The rcode is offset into an error range, so rcode 3 gives kDnsErrorRcodeBase + 3.
    if (reply.rcode != 0)
        return kDnsErrorRcodeBase + reply.rcode;
    // Only the first A record of class IN counts; CNAME and other records before it are skipped
    // without being followed.
    for (const auto& r : reply.answers) {
        if (r.type != kDnsTypeA || r.rclass != kDnsClassIn)
            continue;
        // A malformed first A record fails the reply rather than falling through to a later one.
        if (r.data.size() != 4)
            return kDnsErrorBadPacket;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, r.data.data(), text, sizeof text);
        address = text;
        return kErrorSuccess;
    }
    return kDnsInfoNoRecords;
}

std::string BuildDnsReply(const DnsMessage& query, uint8_t rcode, const std::vector<DnsRecord>& answers,
                          bool authoritative)
{
    std::string out;
    Put16(out, query.id);
    // Sets the response bit, echoes the query's opcode into bits 3 to 6 and copies recursion
    // desired.
    uint8_t flags1 = static_cast<uint8_t>(0x80 | ((query.opcode & 0x0F) << 3));
    if (authoritative)
        flags1 |= 0x04;
    if (query.recursionDesired)
        flags1 |= 0x01;
    out += static_cast<char>(flags1);
    // Recursion available is always set; only the low four bits of `rcode` are used.
    out += static_cast<char>(0x80 | (rcode & 0x0F));
    Put16(out, static_cast<uint16_t>(query.questions.size()));
    Put16(out, static_cast<uint16_t>(answers.size()));
    Put16(out, 0);
    Put16(out, 0);
    std::string wire;
    for (const auto& q : query.questions) {
        // An unencodable question name is written as the root name, so the layout still matches
        // the question count.
        if (!EncodeDnsName(q.name, wire))
            wire.assign(1, '\0');
        out += wire;
        Put16(out, q.type);
        Put16(out, q.qclass);
    }
    for (const auto& r : answers) {
        // The pointer form is used only for the first question's name, the one that starts at
        // offset 12 in this reply.
        if (!query.questions.empty() && SameDnsName(r.name, query.questions[0].name)) {
            out += "\xC0\x0C"; // the first question's name, right after the header
        } else {
            if (!EncodeDnsName(r.name, wire))
                wire.assign(1, '\0');
            out += wire;
        }
        Put16(out, r.type);
        Put16(out, r.rclass);
        Put32(out, r.ttl);
        std::string data = r.data;
        // A CNAME's data is rebuilt from `target` when that encodes; otherwise `data` goes out as
        // given.
        if (r.type == kDnsTypeCname && !r.target.empty() && EncodeDnsName(r.target, wire))
            data = wire;
        Put16(out, static_cast<uint16_t>(data.size()));
        out += data;
    }
    return out;
}

namespace {

DnsRecord Record(const std::string& name, uint16_t type, uint32_t ttl)
{
    DnsRecord r;
    r.name = name;
    r.type = type;
    r.ttl = ttl;
    return r;
}

} // namespace

DnsRecord MakeDnsARecord(const std::string& name, const std::string& ipv4, uint32_t ttl)
{
    DnsRecord r = Record(name, kDnsTypeA, ttl);
    in_addr a{};
    // An address inet_pton rejects leaves the data empty, so the record carries zero-length data.
    if (::inet_pton(AF_INET, ipv4.c_str(), &a) == 1)
        r.data.assign(reinterpret_cast<const char*>(&a), 4);
    return r;
}

DnsRecord MakeDnsCnameRecord(const std::string& name, const std::string& target, uint32_t ttl)
{
    DnsRecord r = Record(name, kDnsTypeCname, ttl);
    r.target = target;
    std::string wire;
    // An unencodable target likewise leaves the data empty.
    if (EncodeDnsName(target, wire))
        r.data = wire;
    return r;
}

} // namespace zarv::platform
