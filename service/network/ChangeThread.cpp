/*
 * Runs a loop on its own thread that opens a change source for `groups_`, waits on it, and passes
 * each batch to `handler_`. Start sets `running_` before the thread exists. Stop clears
 * `running_`, cancels the current wait and wakes a pause, then joins. After a failed open or wait,
 * `failed_` hears the code, the source is dropped, and the loop sleeps `pause_` before opening
 * again.
 */
#include "service/network/ChangeThread.h"

#include "platform/WinError.h"

using namespace zarv::platform;

CChangeThread::CChangeThread(std::shared_ptr<INetworkChanges> changes, uint32_t groups, std::chrono::milliseconds pause,
                             std::function<void()> subscribed, Handler handler, Failed failed)
    : changes_(std::move(changes)),
      groups_(groups),
      pause_(pause),
      subscribed_(std::move(subscribed)),
      handler_(std::move(handler)),
      failed_(std::move(failed))
{
}

CChangeThread::~CChangeThread()
{
    Stop();
}

void CChangeThread::Start()
{
    if (thread_.joinable() || !changes_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the thread exists; otherwise Run's first check could see false and return at
        // once.
        running_ = true;
    }
    thread_ = std::thread([this] { Run(); });
}

void CChangeThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        // Cancelling under the mutex means Stop either cancels a source Run has already stored, or
        // Run sees `running_` false before storing one.
        if (source_)
            source_->Cancel();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropped after the join, so a later Start opens a fresh source.
    source_.reset();
}

void CChangeThread::Run()
{
    for (;;) {
        std::shared_ptr<INetworkChangeSource> source;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_)
                return;
            // A copy is taken so Wait runs outside the lock while Stop can still reach `source_`
            // to cancel it.
            source = source_;
        }
        uint32_t code = kErrorSuccess;
        std::string error;
        if (!source) {
            std::unique_ptr<INetworkChangeSource> opened;
            code = changes_->Open(groups_, opened, error);
            if (code == kErrorSuccess) {
                std::lock_guard<std::mutex> lock(mutex_);
                // If Stop ran during Open, the new source is discarded here rather than stored,
                // because Stop could not have cancelled it.
                if (!running_)
                    return;
                source = source_ = std::move(opened);
            }
            if (code == kErrorSuccess && subscribed_)
                subscribed_();
        }
        NetworkChangeBatch batch;
        if (source)
            code = source->Wait(batch);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // After a wait returns, whether with a batch or through Cancel, a stopped thread calls
            // neither `handler_` nor `failed_`.
            if (!running_)
                return;
        }
        if (code == kErrorSuccess) {
            handler_(batch);
            continue;
        }
        if (failed_)
            failed_(code, error);
        std::unique_lock<std::mutex> lock(mutex_);
        source_.reset(); // opened anew after the pause
        // True means Stop cleared `running_`; false means `pause_` elapsed, so the loop opens the
        // source again. Example: a 5000 ms pause retries after five seconds unless Stop comes
        // first.
        if (wake_.wait_for(lock, pause_, [this] { return !running_; }))
            return;
    }
}

