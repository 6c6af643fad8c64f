// The demo's stand-in cloud resolver: which questions it answers, with what, and which
// datagrams it ignores.
#include "testbed/DemoResponder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const uint8_t kAnswer[4] = {198, 51, 100, 7};
const std::vector<std::string> kZones = {"zarv.test", "example"};

// A query with id 0x1234, RD set, one question, and `extra` appended (an EDNS record, say).
std::string Query(const std::vector<std::string>& labels, uint16_t type, const std::string& extra = {})
{
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00", 11);
    q += extra.empty() ? '\0' : '\1';
    for (const auto& l : labels) {
        q += static_cast<char>(l.size());
        q += l;
    }
    q += '\0';
    q += static_cast<char>(type >> 8);
    q += static_cast<char>(type & 0xFF);
    q += std::string("\x00\x01", 2);
    return q + extra;
}

TEST(DemoResponderTest, AnswersByZoneAndType)
{
    struct Case {
        std::vector<std::string> labels;
        uint16_t type;
        int rcode;
        int answers;
        std::string name;
    };
    const Case cases[] = {
        {{"www", "Example"}, 1, 0, 1, "www.example"},        // case folded, under a zone
        {{"demo", "zarv", "test"}, 1, 0, 1, "demo.zarv.test"},
        {{"zarv", "test"}, 1, 0, 1, "zarv.test"},             // the zone itself
        {{"www", "example"}, 28, 0, 0, "www.example"},        // AAAA: empty answer
        {{"test"}, 2, 0, 0, "test"},                           // above a zone: empty, not "no such name"
        {{}, 2, 0, 0, ""},                                     // the root
        {{"notexample"}, 1, 3, 0, "notexample"},               // suffix without a label boundary
        {{"www", "example", "org"}, 1, 3, 0, "www.example.org"},
    };
    for (const auto& c : cases) {
        std::string name;
        uint16_t type = 0;
        const std::string reply = BuildDemoReply(Query(c.labels, c.type, std::string(11, '\0')), kZones, kAnswer, name, type);
        SCOPED_TRACE(c.name);
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(reply.substr(0, 2), "\x12\x34");
        EXPECT_EQ(static_cast<uint8_t>(reply[2]), 0x85); // response, authoritative, RD kept
        EXPECT_EQ(static_cast<uint8_t>(reply[3]) & 0x0F, c.rcode);
        EXPECT_EQ(reply[7], c.answers);
        EXPECT_EQ(reply[11], 0); // the query's additional record is not echoed
        if (c.answers == 1) {
            EXPECT_EQ(reply.substr(reply.size() - 4), std::string(reinterpret_cast<const char*>(kAnswer), 4));
        }
    }
}

TEST(DemoResponderTest, IgnoresWhatIsNotAnAnswerableQuery)
{
    const std::string good = Query({"www", "example"}, 1);
    std::string response = good;
    response[2] = static_cast<char>(0x81);
    std::string twoQuestions = good;
    twoQuestions[5] = 2;
    std::string longLabel = good;
    longLabel[12] = 64;
    const std::string inputs[] = {
        "",
        good.substr(0, 11),
        good.substr(0, good.size() - 1), // question cut short
        good.substr(0, 16),              // inside a label
        response,
        twoQuestions,
        longLabel,
    };
    for (const auto& in : inputs) {
        std::string name;
        uint16_t type = 0;
        EXPECT_EQ(BuildDemoReply(in, kZones, kAnswer, name, type), "") << in.size();
    }
}

} // namespace
