#pragma once
// The table of tray sessions: one tray program per interactive session, each with its own pipe
// and session thread. Other parts of the service talk to one tray or to all through it.
//
// Safe from any thread. Locks, in the order they are taken:
//   launchLock  serialises Launch and StopAll (held while an old session thread is joined);
//   sendLock    keeps messages in one order on every pipe (held while writing, never while
//               waiting for the table);
//   lock        guards `sessions` and is never held while a pipe is written or a thread joined;
//   threadsLock guards `threads`.
// Writes are bounded: a tray that does not read loses its session instead of holding anyone.
#include "common/ipc/MessageBase.h"
#include "platform/ProcessLauncher.h"
#include "platform/Sessions.h"
#include "service/tray_link/MessageServiceDispatcher.h"
#include "service/tray_link/ServiceFrameThread.h"
#include "service/tray_link/TrayLinkService.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class CServiceFrameManager : public ITrayMessenger, public std::enable_shared_from_this<CServiceFrameManager> {
public:
    struct Options {
        uint32_t writeLimitMs = 2000; // one pipe write to a tray that does not read
    };

    struct SessionEntry {
        uint32_t processId = 0; // 0 when the start failed
        CProcessPipePtr pipe;   // set once the tray has connected
        CServiceFrameThreadPtr thread;
        std::shared_ptr<zarv::platform::IStartedProcess> process;
    };

    // Made by make_shared only (session threads hold it weakly). `trayPath` is the tray
    // program, ostrel-cloud-zarv-frame beside the service.
    CServiceFrameManager(std::weak_ptr<ITrayLinkService> service, std::shared_ptr<zarv::platform::IProcessLauncher> launcher,
                         std::shared_ptr<zarv::platform::ISessions> sessions, std::wstring trayPath, Options options);
    CServiceFrameManager(std::weak_ptr<ITrayLinkService> service, std::shared_ptr<zarv::platform::IProcessLauncher> launcher,
                         std::shared_ptr<zarv::platform::ISessions> sessions, std::wstring trayPath);
    ~CServiceFrameManager() override;
    CServiceFrameManager(const CServiceFrameManager&) = delete;
    CServiceFrameManager& operator=(const CServiceFrameManager&) = delete;

    // Starts the tray in the session unless one runs there. Its log folder is
    // <logFolder>/tray-<uid>, the user's own; without one the tray gets no "-log".
    void Launch(uint32_t sessionId, const std::wstring& logFolder);
    void SendTo(uint32_t sessionId, const CMessageBase& message) override;
    void Broadcast(const CMessageBase& message) override;
    void StopSession(uint32_t sessionId) override;
    // Asks every tray to quit (MSG_STOP to those connected and running; the others' threads
    // are stopped); no Launch starts anything afterwards.
    void StopAll();
    // Waits up to `bound` for every session to end; then stops the rest, SIGTERMs their trays
    // with a warning each, and joins every session thread. True when all ended in time.
    bool WaitAllEnded(std::chrono::milliseconds bound);

    // Called by a session thread as it ends: removes the entry only if it is still that
    // thread's.
    void OnSessionThreadExit(uint32_t sessionId, const CServiceFrameThread* thread);
    // Called by a session thread once its tray connected; false when the entry belongs to a
    // newer thread.
    bool RegisterPipe(uint32_t sessionId, const CServiceFrameThreadPtr& thread);

    size_t SessionCount();
    std::vector<uint32_t> SessionIds();
    SessionEntry Entry(uint32_t sessionId); // a copy; empty when there is none

private:
    // Writes one text to the pipes, in order; a failed write stops that session.
    void Write(const std::vector<std::pair<uint32_t, CProcessPipePtr>>& targets, const std::string& text);
    void JoinFinishedThreads();
    void JoinAllThreads();

    const std::weak_ptr<ITrayLinkService> service;
    const std::shared_ptr<zarv::platform::IProcessLauncher> launcher;
    const std::shared_ptr<zarv::platform::ISessions> sessionTable;
    const std::wstring trayPath;
    const Options options;
    CMessageServiceDispatcherPtr dispatcher;

    std::mutex launchLock; // serialises Launch and StopAll
    std::mutex sendLock;   // one order of messages on every pipe
    std::shared_mutex lock; // guards sessions and stopping
    std::condition_variable_any sessionsChanged; // notified whenever an entry is removed
    std::map<uint32_t, SessionEntry> sessions;
    bool stopping = false;
    std::mutex threadsLock; // guards threads
    std::vector<CServiceFrameThreadPtr> threads; // every session thread not yet joined
};

using CServiceFrameManagerPtr = std::shared_ptr<CServiceFrameManager>;
