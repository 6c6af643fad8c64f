#pragma once
// The service's end of a tray pipe for the tests: creates the server end of CProcessPipe,
// takes one client, records every message the tray sends and sends what the test says. The
// reading runs on a thread of its own; every wait is bounded. Safe from any thread.
#include "common/ipc/MessageBase.h"
#include "common/ipc/ProcessPipe.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {

class ScriptedPipeServer {
public:
    // `pipePath`: "\\.\pipe\NAME" below the current machine root. Check Created().
    explicit ScriptedPipeServer(const std::wstring& pipePath);
    ~ScriptedPipeServer();
    ScriptedPipeServer(const ScriptedPipeServer&) = delete;
    ScriptedPipeServer& operator=(const ScriptedPipeServer&) = delete;

    bool Created() const { return created_; }
    // Waits, at most `limitMs`, for the tray to connect.
    bool WaitForClient(int limitMs = 15000);
    bool Send(const CMessageBase& message);
    bool SendType(int32_t type);
    // Raw bytes as one pipe message, for hostile frames.
    bool SendRaw(const std::string& bytes);

    std::vector<CMessageBase> Received();
    std::vector<int32_t> ReceivedTypes();
    // Waits, at most `limitMs`, until `count` messages came; whether they did.
    bool WaitForReceived(std::size_t count, int limitMs = 15000);
    // Waits, at most `limitMs`, until the tray's end is closed (its read failed).
    bool WaitForClientGone(int limitMs = 15000);
    // The service goes away: the server end is closed at once.
    void Close();

private:
    void ReadLoop();

    std::shared_ptr<CProcessPipe> pipe_;
    bool created_ = false;
    std::thread thread_;
    std::mutex mutex_; // guards the fields below
    std::condition_variable changed_;
    bool connected_ = false;
    bool gone_ = false;
    std::vector<CMessageBase> received_;
};

} // namespace zarv::test
