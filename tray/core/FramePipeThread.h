#pragma once
// The tray's pipe reader: one thread that reads frames, turns them into messages and hands each
// to the dispatcher. Text that does not parse is logged and dropped; the thread ends when a read
// fails or it is stopped, and then calls its end handler (which must not wait for the UI thread).
// Start, Join and the destructor belong to the thread that owns the object; Stop is safe from
// any thread, the reader's own included.
#include "tray/core/FramePipe.h"
#include "tray/core/MessageDispatcher.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class CFramePipeThread {
public:
    explicit CFramePipeThread(std::shared_ptr<IFramePipe> pipe);
    ~CFramePipeThread(); // stops and joins
    CFramePipeThread(const CFramePipeThread&) = delete;
    CFramePipeThread& operator=(const CFramePipeThread&) = delete;

    // Both before Start.
    void SetDispatcher(std::shared_ptr<CMessageDispatcher> messageDispatcher);
    void SetEndHandler(std::function<void()> handler);

    void Start();
    // Ends the reading: no message is dispatched after the one in hand.
    void Stop();
    // Waits for the thread to end. Not from the reader thread.
    void Join();
    // The thread body.
    void Run();

private:
    std::thread thread;
    std::atomic<bool> running{false};
    std::shared_ptr<IFramePipe> pipe;
    std::shared_ptr<CMessageDispatcher> dispatcher;
    std::function<void()> endHandler;
};
