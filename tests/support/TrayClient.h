#pragma once
// A tray as the service sees it, built on the real pipe: it opens a session's pipe, collects
// every message it receives on a reader thread, and answers MSG_STOP as the tray does, or
// misbehaves as asked. Every wait is bounded.
#include "common/ipc/MessageCodec.h"
#include "common/ipc/ProcessPipe.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {

class TrayClient {
public:
    enum class Mode {
        Good,       // answers MSG_STOP with MSG_STOP_RESPONSE and quits
        IgnoreStop, // keeps reading after MSG_STOP
        NoReading,  // never reads
    };

    explicit TrayClient(uint32_t session, Mode m = Mode::Good)
        : mode(m), pipe(std::make_shared<CProcessPipe>(L"\\\\.\\pipe\\OSNZARVPipe" + std::to_wstring(session)))
    {
    }
    ~TrayClient() { Close(); }
    TrayClient(const TrayClient&) = delete;
    TrayClient& operator=(const TrayClient&) = delete;

    // Opens the pipe once its server exists (up to 30 s) and starts reading.
    bool Open()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pipe->Open()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (mode != Mode::NoReading)
            reader = std::thread([this] { Read(); });
        return true;
    }

    bool Send(const CMessageBase& m) { return pipe->WriteMessage(CMessageCodec::Serialize(m)); }
    bool Send(int32_t type)
    {
        CMessageBase m;
        m.type = type;
        return Send(m);
    }

    // Waits up to 30 s until `count` messages arrived; the messages so far.
    std::vector<CMessageBase> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, std::chrono::seconds(30), [&] { return received.size() >= count || ended; });
        return received;
    }
    // Waits up to 30 s until the service ended the pipe.
    bool WaitEnded()
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(30), [&] { return ended; });
    }
    std::vector<CMessageBase> Received()
    {
        std::lock_guard<std::mutex> g(lock);
        return received;
    }

    void Close()
    {
        pipe->SetStopEvent();
        if (reader.joinable())
            reader.join();
        pipe->Close();
    }

    const Mode mode;
    std::shared_ptr<CProcessPipe> pipe;

private:
    void Read()
    {
        std::string body;
        for (;;) {
            const FrameRead r = pipe->ReadFrame(body);
            if (r.status != FrameRead::Status::Message)
                break;
            if (body.empty())
                continue;
            CMessageBase m;
            try {
                m = CMessageCodec::Deserialize(body);
            } catch (const CMessageCodecError&) {
                continue;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                received.push_back(m);
            }
            changed.notify_all();
            if (m.type == MSG_STOP && mode == Mode::Good) {
                Send(MSG_STOP_RESPONSE);
                break;
            }
        }
        {
            std::lock_guard<std::mutex> g(lock);
            ended = true;
        }
        changed.notify_all();
        if (mode == Mode::Good)
            pipe->Close(); // the tray quits
    }

    std::mutex lock; // guards received and ended
    std::condition_variable changed;
    std::vector<CMessageBase> received;
    bool ended = false;
    std::thread reader;
};

} // namespace zarv::test
