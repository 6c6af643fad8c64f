/*
 * Runs one tray session on its own thread: creates the pipe with retries, waits for the tray to
 * connect, registers with the manager, then reads, decodes and dispatches frames until the pipe
 * ends or Stop is called. Launch learns the creation result through WaitPipeReady, and the manager
 * joins the thread once `finished` is set.
 */
#include "service/tray_link/ServiceFrameThread.h"

#include "common/ipc/MessageCodec.h"
#include "platform/Log.h"
#include "service/tray_link/ServiceFrameManager.h"

namespace {

constexpr int kCreateAttempts = 5;
constexpr unsigned kCreatePauseMs = 1000;

// Text from a tray (or about it) as the log shows it.
std::string Printable(const std::string& text)
{
    std::string out;
    // At most 200 bytes are kept, with no marker for the cut; control and non-ASCII bytes print as
    // '?'.
    for (const char c : text.substr(0, 200))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

} // namespace

CServiceFrameThread::CServiceFrameThread(std::weak_ptr<CServiceFrameManager> owner, uint32_t session,
                                         CServiceProcessPtr trayProcess, CProcessPipePtr sessionPipe,
                                         CMessageServiceDispatcherPtr messageDispatcher,
                                         std::optional<uint32_t> admitted)
    : sessionId(session), manager(std::move(owner)), pipe(std::move(sessionPipe)), process(std::move(trayProcess)),
      dispatcher(std::move(messageDispatcher)), admittedUid(admitted)
{
}

CServiceFrameThread::~CServiceFrameThread()
{
    // The last reference may be dropped by the thread itself as it ends.
    if (thread.joinable()) {
        // Joining its own thread would fail, so the thread is detached and ends by itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            Stop();
            thread.join();
        }
    }
}

void CServiceFrameThread::Start()
{
    std::lock_guard<std::mutex> guard(threadLock);
    // A thread starts at most once: not while one is joinable and not after Run has finished.
    if (thread.joinable() || finished)
        return;
    running = true;
    // The lambda holds a shared reference, keeping the object alive until Run returns.
    const std::shared_ptr<CServiceFrameThread> self = shared_from_this();
    thread = std::thread([self] { self->Run(); });
}

void CServiceFrameThread::Stop()
{
    running = false;
    {
        // Taking pauseLock before notifying means a Pause that checked `running` just before
        // cannot miss the wakeup.
        std::lock_guard<std::mutex> guard(pauseLock);
    }
    pauseWake.notify_all();
    if (pipe)
        pipe->SetStopEvent();
}

void CServiceFrameThread::Join()
{
    std::lock_guard<std::mutex> guard(threadLock);
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

bool CServiceFrameThread::WaitPipeReady(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> guard(pauseLock);
    pauseWake.wait_for(guard, bound, [this] { return settled; });
    return pipeReady;
}

bool CServiceFrameThread::Pause(unsigned ms)
{
    std::unique_lock<std::mutex> guard(pauseLock);
    // False when Stop ended the pause early or came before it.
    pauseWake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !running; });
    return running;
}

void CServiceFrameThread::Run()
{
    bool created = false;
    for (int attempt = 0; attempt < kCreateAttempts && running && !created; ++attempt) {
        created = pipe->Create(admittedUid);
        if (!created)
            Pause(kCreatePauseMs);
    }
    {
        std::lock_guard<std::mutex> guard(pauseLock);
        settled = true;
        // Written together under pauseLock, so WaitPipeReady sees both or neither.
        pipeReady = created;
    }
    pauseWake.notify_all();
    if (!created) {
        // A creation cut short by Stop is not logged as an error.
        if (running)
            ZLOG(error) << "Failed to create pipe.";
    } else {
        ZLOG(info) << "Pipe is ready and wait for connection";
        bool mine = false;
        if (pipe->Connect()) {
            if (const std::shared_ptr<CServiceFrameManager> owner = manager.lock())
                mine = owner->RegisterPipe(sessionId, shared_from_this());
        }
        std::string body;
        while (mine && running) {
            const FrameRead r = pipe->ReadFrame(body);
            if (r.status == FrameRead::Status::Fault) {
                ZLOG(warning) << "Pipe of session " << sessionId << " closed: " << Printable(r.fault);
                break;
            }
            if (r.status != FrameRead::Status::Message)
                break;
            if (body.empty())
                continue;
            CMessageBase message;
            try {
                message = CMessageCodec::Deserialize(body);
            } catch (const CMessageCodecError& e) {
                ZLOG(warning) << "Message from session " << sessionId << " dropped: " << Printable(e.what());
                // A frame that does not decode is dropped and the session carries on.
                continue;
            }
            try {
                if (dispatcher)
                    dispatcher->Dispatch(sessionId, message);
            } catch (const std::exception& e) {
                ZLOG(error) << "Message from session " << sessionId << " failed: " << Printable(e.what());
            }
        }
    }
    running = false;
    pipe->Close();
    if (const std::shared_ptr<CServiceFrameManager> owner = manager.lock())
        owner->OnSessionThreadExit(sessionId, this);
    // Set last, after the entry was removed, so JoinFinishedThreads only picks up threads that
    // have done their exit work.
    finished = true;
}
