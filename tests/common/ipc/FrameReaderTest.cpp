/*
 * Tests the frame reader against a scripted pipe source. Each frame is a four-byte little-endian
 * count followed by exactly that many body bytes, and each part arrives as its own pipe message.
 * ListSource hands out one queued message per read and logs each buffer size asked for, so the
 * tests can show how far ReadFrame reads. Bad counts and bodies must give Fault, and an exhausted
 * source must give ReadFailed with the source's error code.
 */
#include "common/ipc/FrameReader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// Pipe messages from a list; records the buffer size of every read.
class ListSource : public IPipeMessageSource {
public:
    explicit ListSource(std::deque<std::string> m) : messages(std::move(m)) {}
    uint32_t ReadPipeMessage(void* buffer, uint32_t size, uint32_t& got) override
    {
        // Logged before the empty check, so a read that finds nothing still appears in asked.
        asked.push_back(size);
        if (messages.empty())
            return 109;
        const std::string m = messages.front();
        messages.pop_front();
        // A message longer than the buffer is cut to fit and flagged with 234; "abc" into a 2-byte
        // buffer gives got 2, which is how the long count and long body cases come about.
        got = static_cast<uint32_t>(std::min<size_t>(m.size(), size));
        std::copy(m.data(), m.data() + got, static_cast<char*>(buffer));
        return m.size() > size ? 234 : 0;
    }
    std::deque<std::string> messages;
    std::vector<uint32_t> asked;
};

// Built with the real encoder, so the frame tests follow EncodeFrameCount, and the first test pins
// that encoding separately.
std::string Count(uint32_t n)
{
    unsigned char b[4];
    EncodeFrameCount(n, b);
    return std::string(reinterpret_cast<char*>(b), 4);
}

} // namespace

TEST(FrameReaderTest, TheCountIsFourBytesLittleEndian)
{
    EXPECT_EQ(Count(42), std::string("\x2A\x00\x00\x00", 4));
    EXPECT_EQ(Count(0x01020304), std::string("\x04\x03\x02\x01", 4));
    uint32_t n = 0;
    std::string fault;
    // Little-endian, so these bytes read as 2 << 16 = 131072, which must equal kMaxFrameLength and
    // still be accepted.
    const unsigned char bytes[4] = {0x00, 0x00, 0x02, 0x00};
    ASSERT_TRUE(DecodeFrameCount(bytes, 4, n, fault));
    EXPECT_EQ(n, kMaxFrameLength);
}

TEST(FrameReaderTest, ReadsExactlyTheAnnouncedBodyAndNothingForACountOfZero)
{
    ListSource source({Count(0), Count(6), std::string("hello\0", 6)});
    std::string body;
    EXPECT_EQ(ReadFrame(source, body).status, FrameRead::Status::Message);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(source.asked, (std::vector<uint32_t>{4}));
    EXPECT_EQ(ReadFrame(source, body).status, FrameRead::Status::Message);
    EXPECT_EQ(body, std::string("hello\0", 6));
    // A zero count ends its frame with no body read, so the next frame starts with a fresh 4-byte
    // ask before the 6-byte body ask.
    EXPECT_EQ(source.asked, (std::vector<uint32_t>{4, 4, 6}));
}

TEST(FrameReaderTest, FaultsAndFailuresAreToldApartAndNothingIsAskedPastTheBound)
{
    struct Case {
        const char* what;
        std::deque<std::string> messages;
        FrameRead::Status status;
        std::vector<uint32_t> asked;
    };
    const Case cases[] = {
        {"short count", {std::string("\x01\x00", 2)}, FrameRead::Status::Fault, {4}},
        {"long count", {std::string(5, '\x01')}, FrameRead::Status::Fault, {4}},
        {"count over the bound", {Count(kMaxFrameLength + 1)}, FrameRead::Status::Fault, {4}},
        {"short body", {Count(8), "abc"}, FrameRead::Status::Fault, {4, 8}},
        {"long body", {Count(2), "abc"}, FrameRead::Status::Fault, {4, 2}},
        {"gone before the count", {}, FrameRead::Status::ReadFailed, {4}},
        {"gone before the body", {Count(3)}, FrameRead::Status::ReadFailed, {4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListSource source(c.messages);
        std::string body;
        const FrameRead r = ReadFrame(source, body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(source.asked, c.asked);
        EXPECT_TRUE(body.empty());
        // The error is 109 exactly when the status is ReadFailed, so faults must not carry the
        // source's code.
        EXPECT_EQ(r.status == FrameRead::Status::ReadFailed, r.error == 109);
    }
}
