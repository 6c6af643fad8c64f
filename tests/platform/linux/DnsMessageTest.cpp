// The one DNS message parser: replies from hostile servers, queries for the stand-in cloud, and
// the first-A-record rule.
#include "platform/WinError.h"
#include "platform/linux/DnsMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zarv::platform;

// Builds a byte string from small ints so wire bytes can be written as numbers.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// Query id 0x1234 for the two-label name '-.-', type A. The name starts at offset 12 and the whole
// message is 21 bytes.
const std::string kQuery = BuildDnsQuery(0x1234, "-.-", kDnsTypeA);

// A reply to kQuery with the given answer records appended as raw bytes.
std::string Reply(int answers, const std::string& records, int rcode = 0, int flags1 = 0x81)
{
    // Turns the query into a reply by patching header bytes. Byte 2 gets flags1 (0x81 is the
    // response and recursion-desired bits), byte 3 gets recursion available plus the rcode, and
    // byte 7 is the low byte of the answer count.
    std::string r = kQuery;
    r[2] = static_cast<char>(flags1);
    r[3] = static_cast<char>(0x80 | rcode);
    r[7] = static_cast<char>(answers);
    return r + records;
}

// Answer record owned by the question's name (pointer to offset 12).
std::string Rr(int type, const std::string& data)
{
    // The name is pointer 0xC0 0x0C to offset 12, followed by type, class 1 and TTL 60. The type
    // and data length each take only their low byte, so both must stay under 256.
    return B({0xC0, 0x0C, 0, type, 0, 1, 0, 0, 0, 60, 0, static_cast<int>(data.size())}) + data;
}

const std::string kA = Rr(kDnsTypeA, B({203, 0, 113, 9}));

TEST(DnsMessageTest, QueryWireForm)
{
    EXPECT_EQ(kQuery, B({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, '-', 1, '-', 0, 0, 1, 0, 1}));
    // A trailing dot gives the same wire form as no dot.
    EXPECT_EQ(BuildDnsQuery(1, "zarv.example.", 1), BuildDnsQuery(1, "zarv.example", 1));

    // Refused: an empty label, a leading dot, a 64-byte label, a trailing backslash, and a decimal
    // escape above 255.
    const std::string bad[] = {"a..b", ".a", std::string(64, 'x'), "a\\", "a\\256b"};
    for (const auto& name : bad)
        EXPECT_EQ(BuildDnsQuery(1, name, 1), "") << name;
    std::string longName;
    // Five 50-byte labels take 5 × 51 = 255 bytes, and the root byte makes 256, one over the
    // limit.
    for (int i = 0; i < 5; ++i)
        longName += std::string(50, 'x') + ".";
    EXPECT_EQ(BuildDnsQuery(1, longName, 1), "") << "over 255 bytes on the wire";
}

TEST(DnsMessageTest, FirstARecordOfReplies)
{
    struct Case {
        const char* what;
        std::string reply;
        uint32_t result;
        std::string address;
    };
    // A CNAME whose target is the label 'alias' followed by a pointer back to the question name.
    const std::string cname = Rr(kDnsTypeCname, B({5, 'a', 'l', 'i', 'a', 's', 0xC0, 0x0C}));
    // The first A record wins, with any CNAMEs before it skipped. No A gives kDnsInfoNoRecords,
    // and A data of any length but 4 is a bad packet. A nonzero rcode gives its own code even when
    // an A is present, and a truncated reply that still parses is used.
    const Case cases[] = {
        {"one A", Reply(1, kA), 0, "203.0.113.9"},
        {"CNAME before A", Reply(2, cname + kA), 0, "203.0.113.9"},
        {"first of two A", Reply(2, kA + Rr(kDnsTypeA, B({192, 0, 2, 1}))), 0, "203.0.113.9"},
        {"no answer", Reply(0, ""), kDnsInfoNoRecords, ""},
        {"CNAME only", Reply(1, cname), kDnsInfoNoRecords, ""},
        {"AAAA only", Reply(1, Rr(kDnsTypeAaaa, std::string(16, '\1'))), kDnsInfoNoRecords, ""},
        {"A data 5 bytes", Reply(1, Rr(kDnsTypeA, B({1, 2, 3, 4, 5}))), kDnsErrorBadPacket, ""},
        {"A data 3 bytes", Reply(1, Rr(kDnsTypeA, B({1, 2, 3}))), kDnsErrorBadPacket, ""},
        {"no such name", Reply(0, "", 3), 9003, ""},
        {"server failure with an A", Reply(1, kA, 2), 9002, ""},
        {"truncated but whole", Reply(1, kA, 0, 0x83), 0, "203.0.113.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DnsMessage m;
        ASSERT_EQ(ParseDnsMessage(c.reply, m), DnsParse::Ok);
        EXPECT_TRUE(AnswersQuery(m, 0x1234, "-.-", kDnsTypeA));
        // The address starts as 'stale' so each failing case shows it is cleared.
        std::string address = "stale";
        EXPECT_EQ(FirstARecord(m, address), c.result);
        EXPECT_EQ(address, c.address);
    }
}

TEST(DnsMessageTest, MalformedRepliesAreRefused)
{
    struct Case {
        const char* what;
        std::string bytes;
        DnsParse result;
    };
    const std::string full = Reply(1, kA);
    // Damage in the header or question gives BadHeader, and damage in the answers gives
    // BadRecords. The pointer cases show that only a pointer to an earlier offset is followed.
    const Case cases[] = {
        {"empty", "", DnsParse::BadHeader},
        {"short header", full.substr(0, 11), DnsParse::BadHeader},
        {"question cut", full.substr(0, 15), DnsParse::BadHeader},
        {"question type cut", full.substr(0, 19), DnsParse::BadHeader},
        {"label past the end", Reply(0, "").substr(0, 12) + B({9, 'a'}), DnsParse::BadHeader},
        {"answer count past the end", Reply(2, kA), DnsParse::BadRecords},
        {"truncated mid-record", full.substr(0, full.size() - 2), DnsParse::BadRecords},
        {"data length past the end", Reply(1, B({0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 40, 1, 2, 3, 4})),
         DnsParse::BadRecords},
        {"pointer to itself", Reply(1, B({0xC0, 21, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4})),
         DnsParse::BadRecords},
        {"pointer forward", Reply(1, B({0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4})),
         DnsParse::BadRecords},
        {"pointer cut", Reply(1, B({0xC0})), DnsParse::BadRecords},
        {"extended label type", Reply(1, B({0x41, 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4})),
         DnsParse::BadRecords},
        {"CNAME data not a name", Reply(1, Rr(kDnsTypeCname, B({5, 'a'}))), DnsParse::BadRecords},
        {"CNAME name longer than its data", Reply(1, Rr(kDnsTypeCname, B({1, 'a'})) + B({0})),
         DnsParse::BadRecords},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DnsMessage m;
        EXPECT_EQ(ParseDnsMessage(c.bytes, m), c.result);
    }
}

TEST(DnsMessageTest, CompressionLoopsEnd)
{
    // Two pointers that lead to each other: 12 -> 14 -> 12.
    std::string loop = B({0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0xC0, 12, 0, 1, 0, 1});
    DnsMessage m;
    // A pointer loop in the question name is stopped and reported against the header.
    EXPECT_EQ(ParseDnsMessage(loop, m), DnsParse::BadHeader);

    // A label run that ends in a pointer back to its own start.
    std::string self = Reply(1, B({1, 'x', 0xC0, 21, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}));
    // A pointer to the name's own start is refused like a forward one, so the run cannot repeat.
    EXPECT_EQ(ParseDnsMessage(self, m), DnsParse::BadRecords);

    // Backward pointers that build a name past 255 bytes: the first answer's name is 247
    // bytes, the second adds a label in front of it.
    std::string longNames = B({0, 1, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1});
    const std::string tail = B({0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
    for (int i = 0; i < 4; ++i)
        longNames += B({60}) + std::string(60, 'a');
    // The first answer's name is four 60-byte labels plus a pointer to 'x': 4 × 61 + 2 + 1 = 247
    // bytes.
    longNames += B({0xC0, 12}) + tail;
    // The second answer adds one 61-byte label and points back to offset 19, so its name would be
    // 61 + 247 = 308 bytes.
    longNames += B({60}) + std::string(60, 'b') + B({0xC0, 19}) + tail;
    ASSERT_EQ(ParseDnsMessage(longNames, m), DnsParse::BadRecords);
    ASSERT_EQ(m.answers.size(), 1u) << "the first name is still allowed";
}

TEST(DnsMessageTest, RepliesToOtherQuestionsAreNotAnswers)
{
    DnsMessage m;
    ASSERT_EQ(ParseDnsMessage(Reply(1, kA), m), DnsParse::Ok);
    EXPECT_TRUE(AnswersQuery(m, 0x1234, "-.-", kDnsTypeA));
    EXPECT_FALSE(AnswersQuery(m, 0x1235, "-.-", kDnsTypeA)) << "wrong id";
    EXPECT_FALSE(AnswersQuery(m, 0x1234, "-.x", kDnsTypeA)) << "other name";
    EXPECT_FALSE(AnswersQuery(m, 0x1234, "-.-", kDnsTypeAaaa)) << "other type";

    // The query parses, but it is not a response, so it answers nothing.
    ASSERT_EQ(ParseDnsMessage(kQuery, m), DnsParse::Ok);
    EXPECT_FALSE(AnswersQuery(m, 0x1234, "-.-", kDnsTypeA)) << "the query itself";

    // Raising the question count to 2 and appending a second question makes the reply not match,
    // even though its first question does.
    std::string twoQuestions = Reply(0, "");
    twoQuestions[5] = 2;
    twoQuestions += B({1, 'b', 0, 0, 1, 0, 1});
    ASSERT_EQ(ParseDnsMessage(twoQuestions, m), DnsParse::Ok);
    EXPECT_FALSE(AnswersQuery(m, 0x1234, "-.-", kDnsTypeA));

    std::string upper = BuildDnsQuery(7, "ZARV.Example", 1);
    // Setting byte 2 to 0x81 marks the mixed-case query as a response.
    upper[2] = static_cast<char>(0x81);
    ASSERT_EQ(ParseDnsMessage(upper, m), DnsParse::Ok);
    EXPECT_TRUE(AnswersQuery(m, 7, "zarv.example", 1)) << "names compare without letter case";
}

TEST(DnsMessageTest, ReplyBuiltForAQueryParsesBack)
{
    DnsMessage query;
    // BuildDnsQuery sets recursion desired and leaves the response bit clear.
    ASSERT_EQ(ParseDnsMessage(BuildDnsQuery(0xBEEF, "Host.Zarv.Example", kDnsTypeA), query), DnsParse::Ok);
    EXPECT_FALSE(query.response);
    EXPECT_TRUE(query.recursionDesired);

    // The final argument comes back as the authoritative flag. The reply carries the query's id
    // and question, and that question matches the lower-case name.
    const std::string reply = BuildDnsReply(
        query, 0,
        {MakeDnsCnameRecord("host.zarv.example", "edge.zarv.example", 30), MakeDnsARecord("edge.zarv.example", "192.0.2.44", 30)},
        true);
    DnsMessage m;
    ASSERT_EQ(ParseDnsMessage(reply, m), DnsParse::Ok);
    EXPECT_TRUE(AnswersQuery(m, 0xBEEF, "host.zarv.example", kDnsTypeA));
    EXPECT_TRUE(m.authoritative);
    ASSERT_EQ(m.answers.size(), 2u);
    // The CNAME keeps its target, and FirstARecord passes over it to the A record.
    EXPECT_EQ(m.answers[0].target, "edge.zarv.example");
    EXPECT_EQ(m.answers[1].name, "edge.zarv.example");
    std::string address;
    EXPECT_EQ(FirstARecord(m, address), 0u);
    EXPECT_EQ(address, "192.0.2.44");
}

TEST(DnsMessageTest, OddLabelBytesKeepTheirIdentity)
{
    // A label holding a dot is not two labels.
    const std::string dotted = B({0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1});
    DnsMessage m;
    ASSERT_EQ(ParseDnsMessage(dotted, m), DnsParse::Ok);
    // The dot inside the label is written as the decimal escape \046, so the text does not read as
    // two labels, and EncodeDnsName gives the single label back.
    EXPECT_EQ(m.questions[0].name, "a\\046b");
    EXPECT_FALSE(AnswersQuery(m, 1, "a.b", 1));
    std::string wire;
    ASSERT_TRUE(EncodeDnsName(m.questions[0].name, wire));
    EXPECT_EQ(wire, B({3, 'a', '.', 'b', 0}));
}

} // namespace
