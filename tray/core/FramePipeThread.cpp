/*
 * Runs the pipe reader's loop. It reads frames until a read fails or running is cleared. It
 * deserializes each non-empty body, drops text that does not parse with a warning, and passes the
 * rest to the dispatcher. It then calls the end handler on the reader thread. Stop also stops the
 * pipe, so a blocked read returns at once.
 */
#include "tray/core/FramePipeThread.h"

#include "common/config/Logging.h"
#include "common/ipc/MessageCodec.h"

CFramePipeThread::CFramePipeThread(std::shared_ptr<IFramePipe> pipe) : pipe(std::move(pipe)) {}

CFramePipeThread::~CFramePipeThread()
{
    Stop();
    Join();
}

void CFramePipeThread::SetDispatcher(std::shared_ptr<CMessageDispatcher> messageDispatcher)
{
    dispatcher = std::move(messageDispatcher);
}

void CFramePipeThread::SetEndHandler(std::function<void()> handler)
{
    endHandler = std::move(handler);
}

void CFramePipeThread::Start()
{
    running = true;
    thread = std::thread([this] { Run(); });
}

void CFramePipeThread::Stop()
{
    running = false;
    if (pipe)
        pipe->Stop();
}

void CFramePipeThread::Join()
{
    // Skips joining from the reader thread itself, because a thread joining itself makes
    // std::thread::join throw.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

void CFramePipeThread::Run()
{
    while (running && pipe) {
        std::string body;
        if (!pipe->ReadFrame(body))
            break;
        // A frame read after Stop is discarded, so nothing is dispatched after a stop.
        if (body.empty() || !running)
            continue;
        CMessageBase message;
        try {
            message = CMessageCodec::Deserialize(body);
        } catch (const std::exception& e) {
            // One bad message must not end the tray: the next frame may be fine.
            ZLOG(warning) << "Dropped a message that does not parse (" << body.size() << " bytes): " << e.what();
            continue;
        }
        if (dispatcher)
            dispatcher->Dispatch(message);
    }
    // Cleared here as well, for the case where a failed read, not Stop, ended the loop.
    running = false;
    if (endHandler)
        endHandler();
}
