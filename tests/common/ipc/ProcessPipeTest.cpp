/*
 * Exercises CProcessPipe over a real connected server and client inside a scratch root. It covers
 * the wire form of a frame, which is a four-byte count message followed by the text with its NUL,
 * and how ReadFrame sorts reads into messages, empty frames, faults and failed reads. It also
 * covers what a stop event does to Connect, ReadFrame and later writes, how Open fails or waits on
 * a busy pipe, which names Create refuses, and the socket file's ownership, permissions and
 * removal. A LogRecorder made after connecting keeps the setup's records out of what a test
 * checks.
 */
#include "common/ipc/ProcessPipe.h"

#include "platform/NamedPipe.h"
#include "platform/TextConv.h"
#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using zarv::log::Severity;
using zarv::test::LogRecorder;
using zarv::test::ScratchRoot;

namespace {

// The pipe name in its backslash form; the tests expect its last component to become the socket's
// file name in PipeFolder().
const std::wstring kPipe = L"\\\\.\\pipe\\OSNZARVPipe1";

// A clock whose sleeps only move its own time.
class StepClock : public zarv::platform::IWaitClock {
public:
    uint64_t NowMs() override { return now; }
    // Sleeping only advances the counter, so a test can see how long the pipe chose to wait
    // without any real time passing.
    void SleepMs(uint32_t ms) override { now += ms; }
    // Starts at 5000 ms, so clock->now - 5000 is the total time the code slept.
    std::atomic<uint64_t> now{5000};
};

// A connected server and client on `name` in the scratch root.
struct Connected {
    // Create must come before Open, and Connect waits for a client, so the accept runs on another
    // thread while this one opens.
    explicit Connected(const std::wstring& name = kPipe)
        : server(std::make_shared<CProcessPipe>(name)), client(std::make_shared<CProcessPipe>(name))
    {
        EXPECT_TRUE(server->Create());
        auto accepted = std::async(std::launch::async, [this] { return server->Connect(); });
        EXPECT_TRUE(client->Open());
        EXPECT_EQ(accepted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(accepted.get());
    }
    std::shared_ptr<CProcessPipe> server;
    std::shared_ptr<CProcessPipe> client;
};

// Reads one raw pipe message of up to `size` bytes and trims the buffer to the bytes received,
// showing the wire form without ReadFrame's decoding.
std::string ReadRaw(CProcessPipe& pipe, uint32_t size = 1024)
{
    std::string buf(size, '\0');
    uint32_t got = 0;
    EXPECT_TRUE(pipe.Read(buf.data(), size, got));
    buf.resize(got);
    return buf;
}

// Forges a count message for `n` with the same four-byte encoding the pipe uses.
std::string Count(uint32_t n)
{
    unsigned char b[4];
    EncodeFrameCount(n, b);
    return std::string(reinterpret_cast<char*>(b), 4);
}

} // namespace

TEST(ProcessPipeTest, AFrameIsTheCountThenTheTextWithItsNulInTwoMessages)
{
    ScratchRoot root;
    Connected p;
    const std::string text(41, 'm');
    ASSERT_TRUE(p.client->WriteMessage(text));
    // 41 characters plus the NUL gives 42, which is 0x2A in the lowest byte and zero in the other
    // three.
    EXPECT_EQ(ReadRaw(*p.server), std::string("\x2A\x00\x00\x00", 4));
    // The body is its own message and carries the terminating NUL.
    EXPECT_EQ(ReadRaw(*p.server), text + std::string(1, '\0'));

    // And the reader takes it back whole, the other way too.
    ASSERT_TRUE(p.server->WriteMessage("hello"));
    std::string body;
    const FrameRead r = p.client->ReadFrame(body);
    EXPECT_EQ(r.status, FrameRead::Status::Message);
    // ReadFrame hands back the NUL too, so "hello" arrives as 6 bytes.
    EXPECT_EQ(body, std::string("hello\0", 6));
}

TEST(ProcessPipeTest, ACountOfZeroIsAnEmptyFrameWithoutABody)
{
    ScratchRoot root;
    Connected p;
    const std::string zero = Count(0);
    ASSERT_TRUE(p.client->Write(zero.data(), 4));
    ASSERT_TRUE(p.client->WriteMessage("next"));
    // Preset so the test can show an empty frame clears the body rather than leaving the old text.
    std::string body = "stale";
    EXPECT_EQ(p.server->ReadFrame(body).status, FrameRead::Status::Message);
    EXPECT_TRUE(body.empty());
    // The next message is the following frame's count, not taken as a body.
    EXPECT_EQ(p.server->ReadFrame(body).status, FrameRead::Status::Message);
    EXPECT_EQ(body, std::string("next\0", 5));
}

TEST(ProcessPipeTest, FramingFaultsAreReportedAsSuch)
{
    struct Case {
        const char* what;
        std::vector<std::string> messages;
    };
    // One above the bound, the smallest count that must be refused.
    const std::string over = Count(kMaxFrameLength + 1);
    // A count message must be exactly four bytes and at most kMaxFrameLength, and the body must
    // match it: "short" is 5 bytes against 10, "longer than three" is 17 against 3.
    const Case cases[] = {
        {"count of 3 bytes", {std::string("\x05\x00\x00", 3)}},
        {"count of 5 bytes", {std::string("\x05\x00\x00\x00\x00", 5)}},
        {"count above the bound", {over}},
        {"count of 0xFFFFFFFF", {Count(0xFFFFFFFFu)}},
        {"short body", {Count(10), "short"}},
        {"long body", {Count(3), "longer than three"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh root and connection, so the leftovers of one fault cannot affect
        // the next.
        ScratchRoot root;
        Connected p;
        for (const auto& m : c.messages)
            ASSERT_TRUE(p.client->Write(m.data(), static_cast<uint32_t>(m.size())));
        std::string body;
        const FrameRead r = p.server->ReadFrame(body);
        EXPECT_EQ(r.status, FrameRead::Status::Fault);
        EXPECT_FALSE(r.fault.empty());
        // On a fault the body stays empty and the fault text says what went wrong.
        EXPECT_TRUE(body.empty());
    }
}

TEST(ProcessPipeTest, AStopDuringConnectEndsItWithoutALogRecord)
{
    ScratchRoot root;
    auto server = std::make_shared<CProcessPipe>(kPipe);
    ASSERT_TRUE(server->Create());
    LogRecorder log;
    auto connecting = std::async(std::launch::async, [server] { return server->Connect(); });
    // Stops Connect while it waits on the other thread; it returns false and logs nothing.
    server->SetStopEvent();
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(connecting.get());
    EXPECT_TRUE(log.Records().empty());
}

TEST(ProcessPipeTest, AStopDuringReadEndsItWithoutALogRecord)
{
    ScratchRoot root;
    Connected p;
    LogRecorder log;
    auto reading = std::async(std::launch::async, [&p] {
        std::string body;
        return p.server->ReadFrame(body);
    });
    p.server->SetStopEvent();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const FrameRead r = reading.get();
    // A stopped read reports kErrorOperationAborted, unlike a peer that went away, which gives
    // kErrorBrokenPipe.
    EXPECT_EQ(r.status, FrameRead::Status::ReadFailed);
    EXPECT_EQ(r.error, zarv::platform::kErrorOperationAborted);
    EXPECT_TRUE(log.Records().empty());
    // Writes after the stop fail silently too.
    EXPECT_FALSE(p.server->WriteMessage("late"));
    EXPECT_TRUE(log.Records().empty());
}

TEST(ProcessPipeTest, OpenBeforeCreateFailsWithFileNotFoundAtOnce)
{
    ScratchRoot root;
    auto clock = std::make_shared<StepClock>();
    LogRecorder log;
    // The step clock makes any wait inside Open visible as advanced time.
    CProcessPipe client(kPipe, clock);
    EXPECT_FALSE(client.Open());
    EXPECT_TRUE(log.Contains(Severity::warning, "CreateFile \\\\.\\pipe\\OSNZARVPipe1 failed with 2"));
    // A missing pipe fails at once: the clock has not moved.
    EXPECT_EQ(clock->now, 5000u); // no waiting, no retry
}

TEST(ProcessPipeTest, ASecondClientWaitsOutTheBusyPipeAndGivesUp)
{
    ScratchRoot root;
    Connected p;
    auto clock = std::make_shared<StepClock>();
    LogRecorder log;
    // The pipe exists but is busy with p.client, so this Open waits before giving up.
    CProcessPipe second(kPipe, clock);
    EXPECT_FALSE(second.Open());
    // At least 10000 ms of sleeps, matching the logged 10 second wait.
    EXPECT_GE(clock->now - 5000, 10000u);
    EXPECT_TRUE(log.Contains(Severity::warning, "Could not open pipe: 10 second wait timed out."));
    // The first connection is untouched.
    ASSERT_TRUE(p.client->WriteMessage("still here"));
    std::string body;
    EXPECT_EQ(p.server->ReadFrame(body).status, FrameRead::Status::Message);
}

TEST(ProcessPipeTest, PipeNamesThatAreNoPlainFileNameAreRefused)
{
    // 200 characters after the prefix.
    const std::wstring longName = L"\\\\.\\pipe\\" + std::wstring(200, L'x');
    // A slash or backslash below the prefix, "..", nothing after the prefix, no pipe prefix at
    // all, or an overlong name must each make Create fail with a "CreateNamedPipe " record.
    for (const std::wstring& name :
         {std::wstring(L"\\\\.\\pipe\\a/b"), std::wstring(L"\\\\.\\pipe\\.."), std::wstring(L"\\\\.\\pipe\\"),
          std::wstring(L"/tmp/sock"), std::wstring(L"\\\\.\\pipe\\a\\b"), longName}) {
        ScratchRoot root;
        LogRecorder log;
        CProcessPipe server(name);
        EXPECT_FALSE(server.Create());
        EXPECT_TRUE(log.ContainsPrefix("CreateNamedPipe ")) << zarv::text::WideToUtf8(name);
        // The "a/b" name must not have made a folder named "a" in the pipe folder.
        EXPECT_FALSE(std::filesystem::exists(root.path() / "run" / "zarv-platform" / "pipe" / "a"));
    }
}

TEST(ProcessPipeTest, TheSocketIsPrivateToItsUserAndAFolderOthersMayWriteIsRefused)
{
    ScratchRoot root;
    {
        CProcessPipe server(kPipe);
        // The uid passed to Create becomes the socket's owner.
        ASSERT_TRUE(server.Create(12345));
        struct stat st;
        const auto sock = zarv::platform::PipeFolder() / "OSNZARVPipe1";
        ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Only the owner may read or write the socket, while the folder stays 0755.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, 12345u);
        ASSERT_EQ(::stat(zarv::platform::PipeFolder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        server.Close();
        // Close on the server removes the socket file.
        EXPECT_FALSE(std::filesystem::exists(sock)); // the pipe goes with its server
    }
    ::chmod(zarv::platform::PipeFolder().c_str(), 0777);
    LogRecorder log;
    CProcessPipe server(kPipe);
    // After the folder is made writable by anyone, Create refuses it and logs the error.
    EXPECT_FALSE(server.Create());
    EXPECT_TRUE(log.Contains(Severity::warning, "CreateNamedPipe \\\\.\\pipe\\OSNZARVPipe1 failed with 5"));
}

TEST(ProcessPipeTest, AStaleSocketIsReplaced)
{
    ScratchRoot root;
    // The folder must exist before the leftover file can be placed in it.
    std::filesystem::create_directories(zarv::platform::PipeFolder());
    {
        // What a crashed service leaves behind; a plain file stands for any leftover.
        std::FILE* f = std::fopen((zarv::platform::PipeFolder() / "OSNZARVPipe1").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // Create still succeeds over the leftover and the client connects and sends.
    Connected p;
    ASSERT_TRUE(p.client->WriteMessage("x"));
    std::string body;
    EXPECT_EQ(p.server->ReadFrame(body).status, FrameRead::Status::Message);
}

TEST(ProcessPipeTest, ThePeerGoingAwayFailsTheReadWithTheBrokenPipeText)
{
    ScratchRoot root;
    Connected p;
    LogRecorder log;
    // Closing the client makes the server's next read fail with the broken pipe error and an info
    // record.
    p.client->Close();
    std::string body;
    const FrameRead r = p.server->ReadFrame(body);
    EXPECT_EQ(r.status, FrameRead::Status::ReadFailed);
    EXPECT_EQ(r.error, zarv::platform::kErrorBrokenPipe);
    EXPECT_TRUE(log.Contains(Severity::info, "Read data from pipe: The pipe has been ended."));
}

TEST(ProcessPipeTest, AWriteToAPeerThatDoesNotReadEndsWithinItsLimit)
{
    ScratchRoot root;
    Connected p;
    // The client never reads, so once the pipe's buffer fills, a write must fail within 100 ms.
    p.server->SetWriteLimitMs(100);
    LogRecorder log;
    const std::string text(4000, 's');
    bool failed = false;
    // Stops at the first failed write; the bound of 100000 writes of 4000 bytes keeps the loop
    // finite.
    for (int i = 0; i < 100000 && !failed; ++i)
        failed = !p.server->WriteMessage(text);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(log.Contains(Severity::info, "Write data into pipe: This operation returned because the timeout period expired."));
}

TEST(ProcessPipeTest, TextsLongerThanTheFrameBoundAreNotSent)
{
    ScratchRoot root;
    Connected p;
    // kMaxFrameLength characters plus the NUL is one over the bound.
    EXPECT_FALSE(p.client->WriteMessage(std::string(kMaxFrameLength, 'x')));
    // The largest text that fits goes through whole.
    const std::string largest(kMaxFrameLength - 1, 'y');
    ASSERT_TRUE(p.client->WriteMessage(largest));
    std::string body;
    ASSERT_EQ(p.server->ReadFrame(body).status, FrameRead::Status::Message);
    EXPECT_EQ(body.size(), kMaxFrameLength);
}

TEST(ProcessPipeTest, FramesFromConcurrentWritersStayWhole)
{
    ScratchRoot root;
    Connected p;
    constexpr int kEach = 300;
    // Each writer sends 300 frames of 100 + i copies of its letter, so lengths run from 100 to
    // 399.
    auto writer = [&p](char c) {
        for (int i = 0; i < kEach; ++i)
            p.client->WriteMessage(std::string(100 + i, c));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    int fromA = 0, fromB = 0;
    for (int i = 0; i < 2 * kEach; ++i) {
        std::string body;
        const FrameRead r = p.server->ReadFrame(body);
        ASSERT_EQ(r.status, FrameRead::Status::Message) << r.fault;
        // The shortest frame is 100 letters plus the NUL.
        ASSERT_GE(body.size(), 101u);
        const char c = body[0];
        // A frame mixing two writers' bytes, or with one writer's count and the other's body,
        // fails here or as a fault.
        EXPECT_EQ(body, std::string(body.size() - 1, c) + std::string(1, '\0'));
        (c == 'a' ? fromA : fromB)++;
    }
    a.join();
    b.join();
    // 300 from each means no frame was lost or merged with another.
    EXPECT_EQ(fromA, kEach);
    EXPECT_EQ(fromB, kEach);
}
