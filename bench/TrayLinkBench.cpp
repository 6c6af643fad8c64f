// The tray link under load: a status of eight adapters broadcast to 50 connected sessions until
// every tray has it, against the same frames written to 50 bare socket pairs in the same run;
// and a stop of 50 connected trays until the table is empty.
#include "common/ipc/MessageCodec.h"
#include "common/ipc/ProcessPipe.h"
#include "service/tray_link/ServiceFrameManager.h"
#include "support/ScratchRoot.h"
#include "support/TrayLinkFakes.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zarv::test;

namespace {

// The number of sessions, trays, socket pairs and readers each benchmark sets up.
constexpr uint32_t kSessions = 50;

CNetworkDynamicInfoPtr EightAdapters()
{
    auto info = std::make_shared<CNetworkDynamicInfo>();
    for (int i = 0; i < 8; ++i) {
        // Only one digit of the GUID changes, so the eight adapters get distinct keys.
        const std::wstring guid = L"{4D36E97" + std::to_wstring(i) + L"-E325-11CE-BFC1-08002BE10318}";
        info->adapters[guid] = CAdapterInfo{guid, L"Ethernet " + std::to_wstring(i), L""};
    }
    info->connected = true;
    info->externalIp = "203.0.113.7";
    return info;
}

// Counts the frames every reader has taken; the writer waits until all have `n`.
struct Arrivals {
    std::mutex lock; // guards total
    std::condition_variable changed;
    // Cumulative across iterations and never reset, so waiters pass a running expected count
    // rather than the count for one round.
    uint64_t total = 0;
    void One()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            ++total;
        }
        // Notified after the lock is released, so woken waiters do not block on it.
        changed.notify_all();
    }
    bool WaitTotal(uint64_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        // False when the total has not reached n within 60 s.
        return changed.wait_for(g, std::chrono::seconds(60), [&] { return total >= n; });
    }
};

// A tray that reads frames and counts them; answers MSG_STOP like the tray.
struct CountingTray {
    CountingTray(uint32_t session, Arrivals& a)
        : pipe(std::make_shared<CProcessPipe>(L"\\\\.\\pipe\\OSNZARVPipe" + std::to_wstring(session))), arrivals(a)
    {
        // Tries up to 3000 times, 10 ms apart, before the reader starts.
        for (int i = 0; i < 3000 && !pipe->Open(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reader = std::thread([this] {
            std::string body;
            // Any read status other than a message, such as the stop event being set, ends the
            // loop and closes the pipe.
            while (pipe->ReadFrame(body).status == FrameRead::Status::Message) {
                // A stop is a body one byte longer than the serialized MSG_STOP and starting with
                // it. It is answered with MSG_STOP_RESPONSE and is not counted as an arrival.
                if (body.size() == stopText.size() + 1 && body.compare(0, stopText.size(), stopText) == 0) {
                    CMessageBase answer;
                    answer.type = MSG_STOP_RESPONSE;
                    pipe->WriteMessage(CMessageCodec::Serialize(answer));
                    break;
                }
                arrivals.One();
            }
            pipe->Close();
        });
    }
    ~CountingTray()
    {
        // Setting the stop event makes a waiting ReadFrame return, so the join can finish.
        pipe->SetStopEvent();
        reader.join();
    }
    // Serialized once for all trays.
    static inline const std::string stopText = [] {
        CMessageBase stop;
        stop.type = MSG_STOP;
        return CMessageCodec::Serialize(stop);
    }();
    std::shared_ptr<CProcessPipe> pipe;
    Arrivals& arrivals;
    std::thread reader;
};

// Fifty session records, only session 1 flagged true, wired to a manager that launches a tray for
// each and gets a CountingTray connected per session. Construction spins every 5 ms, with no
// bound, until every entry has a pipe.
struct Table {
    Table()
    {
        std::vector<zarv::platform::SessionRecord> records;
        for (uint32_t id = 1; id <= kSessions; ++id)
            records.push_back({id, "nobody", id == 1, ""});
        sessions = std::make_shared<FakeSessions>(records);
        manager = std::make_shared<CServiceFrameManager>(service, launcher, sessions, L"/opt/tray");
        // Completes the cycle between the fake service and the manager, which needs the service
        // when it is built.
        service->messenger = manager;
        for (uint32_t id = 1; id <= kSessions; ++id)
            manager->Launch(id, L"");
        for (uint32_t id = 1; id <= kSessions; ++id)
            trays.push_back(std::make_unique<CountingTray>(id, arrivals));
        while (true) {
            bool all = true;
            for (uint32_t id = 1; id <= kSessions; ++id)
                all = all && manager->Entry(id).pipe != nullptr;
            if (all)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Table()
    {
        // Trays are answered and ended first, then up to 10 s is allowed for the sessions to end,
        // and only then are the trays destroyed and their readers joined.
        manager->StopAll();
        manager->WaitAllEnded(std::chrono::seconds(10));
        trays.clear();
    }
    // Declared first, so the scratch root outlives every other member.
    ScratchRoot root;
    Arrivals arrivals;
    std::shared_ptr<FakeTrayLinkService> service = std::make_shared<FakeTrayLinkService>();
    std::shared_ptr<FakeSessionLauncher> launcher = std::make_shared<FakeSessionLauncher>();
    std::shared_ptr<FakeSessions> sessions;
    std::shared_ptr<CServiceFrameManager> manager;
    std::vector<std::unique_ptr<CountingTray>> trays;
};

} // namespace

static void BM_BroadcastStatusTo50Sessions(benchmark::State& state)
{
    Table table;
    // Built once. Each iteration counts until every tray has read the new frame, so the timing
    // covers delivery, not only the sends.
    const CMessageBase status(EightAdapters(), 1);
    uint64_t expected = 0;
    for (auto _ : state) {
        table.manager->Broadcast(status);
        // e.g. after the third iteration the total must reach 150.
        expected += kSessions;
        if (!table.arrivals.WaitTotal(expected)) {
            state.SkipWithError("a tray did not get the status");
            break;
        }
    }
    // Serialized size plus one, the same count the bare pairs send.
    state.counters["bytes"] = static_cast<double>(CMessageCodec::Serialize(status).size() + 1);
}
BENCHMARK(BM_BroadcastStatusTo50Sessions)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same frames on 50 bare socket pairs: serialization once, then count and text on each.
static void BM_SameFramesOn50BareSocketPairs(benchmark::State& state)
{
    Arrivals arrivals;
    std::vector<std::pair<int, int>> pairs;
    std::vector<std::thread> readers;
    for (uint32_t i = 0; i < kSessions; ++i) {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so each recv takes exactly one send: first the
        // 4-byte count, then the whole body.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        pairs.emplace_back(fds[0], fds[1]);
        readers.emplace_back([fd = fds[1], &arrivals] {
            std::vector<char> buf(kMaxFrameLength);
            for (;;) {
                // A short or failed read ends the reader. The shutdown at the end makes recv
                // return 0.
                if (::recv(fd, buf.data(), 4, 0) != 4 || ::recv(fd, buf.data(), buf.size(), 0) <= 0)
                    return;
                arrivals.One();
            }
        });
    }
    const CMessageBase status(EightAdapters(), 1);
    uint64_t expected = 0;
    for (auto _ : state) {
        // Serialized inside the timed loop, once per iteration, and then the same bytes go to
        // every pair.
        const std::string text = CMessageCodec::Serialize(status);
        // One more than the text length, so the terminating NUL from c_str() is sent as well.
        const uint32_t count = static_cast<uint32_t>(text.size() + 1);
        unsigned char countBytes[4];
        EncodeFrameCount(count, countBytes);
        for (const auto& p : pairs) {
            ::send(p.first, countBytes, 4, MSG_NOSIGNAL);
            ::send(p.first, text.c_str(), count, MSG_NOSIGNAL);
        }
        expected += kSessions;
        if (!arrivals.WaitTotal(expected)) {
            state.SkipWithError("a reader did not get the frame");
            break;
        }
    }
    // Shutting down the writing ends wakes every blocked reader before the joins.
    for (const auto& p : pairs)
        ::shutdown(p.first, SHUT_RDWR);
    for (auto& t : readers)
        t.join();
    for (const auto& p : pairs) {
        ::close(p.first);
        ::close(p.second);
    }
}
BENCHMARK(BM_SameFramesOn50BareSocketPairs)->Unit(benchmark::kMicrosecond)->UseRealTime();

// StopAll with 50 connected trays that answer, until the table is empty.
static void BM_StopAllWith50Trays(benchmark::State& state)
{
    for (auto _ : state) {
        // Building the table (launching, connecting and waiting for all pipes) and destroying it
        // are both outside the timing, so only StopAll and the wait count.
        state.PauseTiming();
        auto table = std::make_unique<Table>();
        state.ResumeTiming();
        table->manager->StopAll();
        // A timeout marks the benchmark skipped, but the table is still torn down below.
        if (!table->manager->WaitAllEnded(std::chrono::seconds(30)))
            state.SkipWithError("sessions left after the bound");
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
}
// Each iteration builds 50 trays, so the count is fixed at 10 and wall time is measured.
BENCHMARK(BM_StopAllWith50Trays)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
