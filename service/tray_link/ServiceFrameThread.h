#pragma once
// One tray session's thread: creates the session's pipe, waits for the tray, then reads its
// frames and hands each message to the dispatcher until the pipe breaks, the framing is
// broken or the session is stopped. Start, Stop and Join are safe from any thread (Join not
// from the session thread itself); Run is the thread's body.
#include "common/ipc/ProcessPipe.h"
#include "service/tray_link/MessageServiceDispatcher.h"
#include "service/tray_link/ServiceProcess.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class CServiceFrameManager;

class CServiceFrameThread : public std::enable_shared_from_this<CServiceFrameThread> {
public:
    // `admittedUid`: the session user's, whose tray may connect besides root.
    CServiceFrameThread(std::weak_ptr<CServiceFrameManager> manager, uint32_t sessionId, CServiceProcessPtr process,
                        CProcessPipePtr pipe, CMessageServiceDispatcherPtr dispatcher,
                        std::optional<uint32_t> admittedUid);
    ~CServiceFrameThread();
    CServiceFrameThread(const CServiceFrameThread&) = delete;
    CServiceFrameThread& operator=(const CServiceFrameThread&) = delete;

    void Start();
    // Only signals: the thread ends on its own and its exit removes its session entry.
    void Stop();
    void Join();
    bool Finished() const { return finished; }
    // Waits until the pipe exists or will not be made (at most `bound`), so that a tray started
    // afterwards finds it. True when it exists.
    bool WaitPipeReady(std::chrono::milliseconds bound);

    uint32_t GetSessionId() const { return sessionId; }
    const CProcessPipePtr& GetPipe() const { return pipe; }
    const CServiceProcessPtr& GetProcess() const { return process; }

    void Run();

private:
    // Waits up to `ms` unless stopped first; false when stopped.
    bool Pause(unsigned ms);

    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    const uint32_t sessionId;
    const std::weak_ptr<CServiceFrameManager> manager;
    const CProcessPipePtr pipe;
    const CServiceProcessPtr process;
    const CMessageServiceDispatcherPtr dispatcher;
    const std::optional<uint32_t> admittedUid;
    std::mutex pauseLock; // with pauseWake: the waits between pipe creation attempts, and settled
    std::condition_variable pauseWake;
    bool settled = false; // the pipe was made, or will not be
    bool pipeReady = false;
    std::mutex threadLock; // guards thread against concurrent Start and Join
};

using CServiceFrameThreadPtr = std::shared_ptr<CServiceFrameThread>;
