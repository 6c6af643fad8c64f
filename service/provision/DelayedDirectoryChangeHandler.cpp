/*
 * Hands directory-change notifications to a handler on one process-wide thread, after the watcher
 * that produced them has moved on. Each CDelayedDirectoryChangeHandler turns its Post calls into
 * PendingNotification records with a code: 1 added, 2 removed, 3 modified, 4 renamed, 5 read
 * error, 6 watch started, 7 watch stopped. It tags each record with itself and queues it on the
 * shared thread, which calls Deliver in queue order. Deliver can filter name changes by the
 * ';'-separated include patterns and the handler's AcceptChange before dispatching.
 * PostWatchStopped drops later posts, queues the stop, and waits up to a limit for Deliver to
 * handle it.
 */
#include "service/provision/DelayedDirectoryChangeHandler.h"

#include "service/provision/PathMatch.h"

#include <deque>
#include <thread>

namespace {

// Only this filter mode (names, then the handler) is used.
constexpr uint32_t kFilterNamesThenHandler = 8;

// E.g. "*.ini;*.js" gives "*.ini" and "*.js", and "a;" gives "a" and an empty pattern. An empty
// filter gives no patterns, which Includes treats as matching every name.
std::vector<std::wstring> SplitPatterns(const std::wstring& filter)
{
    std::vector<std::wstring> out;
    if (filter.empty())
        return out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t semi = filter.find(L';', at);
        out.push_back(filter.substr(at, semi == std::wstring::npos ? std::wstring::npos : semi - at));
        if (semi == std::wstring::npos)
            return out;
        at = semi + 1;
    }
}

} // namespace

// The process-wide delivery thread. Its queue lives in a state the thread shares, so that the
// last deliverer may be released on the thread itself (a handler dropping its watcher): the
// thread is then let go instead of joined and ends after the current notification.
class CDelayedNotificationThread::Thread {
public:
    struct State {
        std::mutex lock; // guards queue and stop
        std::condition_variable changed;
        std::deque<std::unique_ptr<PendingNotification>> queue;
        bool stop = false;
    };

    Thread() : state_(std::make_shared<State>())
    {
        // The thread captures the shared state, not this, so it can outlive a detached Thread.
        thread_ = std::thread([state = state_] { Run(state); });
        id_ = thread_.get_id();
    }
    ~Thread()
    {
        {
            std::lock_guard<std::mutex> hold(state_->lock); // stop
            state_->stop = true;
        }
        state_->changed.notify_all();
        // Destroyed on its own thread when a handler drops the last holder: it cannot join itself,
        // so it detaches. Run then sees stop after the current notification and exits.
        if (std::this_thread::get_id() == id_)
            thread_.detach();
        else
            thread_.join();
    }

    bool Post(std::unique_ptr<PendingNotification> n)
    {
        {
            std::lock_guard<std::mutex> hold(state_->lock); // queue
            // After stop, posts are refused and the notification is released here.
            if (state_->stop)
                return false;
            state_->queue.push_back(std::move(n));
        }
        state_->changed.notify_one();
        return true;
    }

    std::thread::id Id() const { return id_; }

    static std::mutex instanceLock; // guards instance
    static std::weak_ptr<Thread> instance;

private:
    // Notifications still queued at the end are dropped: their watches are being ended.
    static void Run(std::shared_ptr<State> state)
    {
        std::unique_lock<std::mutex> hold(state->lock); // queue, stop
        for (;;) {
            // The predicate covers spurious wakeups and items posted before the wait began.
            state->changed.wait(hold, [&] { return state->stop || !state->queue.empty(); });
            // Stop is tested before the queue, so pending items are dropped, not delivered.
            if (state->stop)
                break;
            std::unique_ptr<PendingNotification> n = std::move(state->queue.front());
            state->queue.pop_front();
            // Unlocked during delivery so a handler can post, or stop a watch, without deadlock.
            hold.unlock();
            if (n->handler)
                n->handler->Deliver(*n);
            // Released before relocking. The record holds the handler's shared_ptr, and freeing it
            // can run ~Thread here, which takes state->lock.
            n.reset(); // may release the last deliverer, and with it this thread's owner
            hold.lock();
        }
        // The state stays alive through the thread's own shared_ptr even after Thread is gone.
        state->queue.clear();
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
    std::thread::id id_;
};

std::mutex CDelayedNotificationThread::Thread::instanceLock;
std::weak_ptr<CDelayedNotificationThread::Thread> CDelayedNotificationThread::Thread::instance;

CDelayedNotificationThread::CDelayedNotificationThread()
{
    std::lock_guard<std::mutex> hold(Thread::instanceLock); // instance
    // The weak pointer lets the thread end with its last holder; a later constructor then starts a
    // new one.
    thread_ = Thread::instance.lock();
    if (!thread_) {
        thread_ = std::make_shared<Thread>();
        Thread::instance = thread_;
    }
}

CDelayedNotificationThread::~CDelayedNotificationThread() = default;

bool CDelayedNotificationThread::Post(std::unique_ptr<PendingNotification> notification)
{
    return thread_->Post(std::move(notification));
}

bool CDelayedNotificationThread::OnDeliveryThread()
{
    std::lock_guard<std::mutex> hold(Thread::instanceLock); // instance
    const std::shared_ptr<Thread> t = Thread::instance.lock();
    // False when no thread exists.
    return t && t->Id() == std::this_thread::get_id();
}

CDelayedDirectoryChangeHandler::CDelayedDirectoryChangeHandler(CDirectoryChangeHandlerPtr handler,
                                                               const std::wstring& includeFilter, uint32_t filterFlags)
    : handler_(std::move(handler)), include_(SplitPatterns(includeFilter)), filterFlags_(filterFlags)
{
}

void CDelayedDirectoryChangeHandler::Post(std::unique_ptr<PendingNotification> n)
{
    // Code 7 bypasses the check because PostWatchStopped sets stopped_ just before posting it.
    if (n->code != 7) {
        std::lock_guard<std::mutex> hold(lock_); // stopped_
        if (stopped_)
            return;
    }
    // The record keeps the handler alive until it is delivered, so the handler must be owned by a
    // shared_ptr.
    n->handler = shared_from_this();
    notifier_.Post(std::move(n));
}

void CDelayedDirectoryChangeHandler::PostAdded(const std::wstring& path, const std::wstring& name)
{
    Post(std::make_unique<PendingNotification>(PendingNotification{nullptr, 1, path, {}, name, {}, 0}));
}

void CDelayedDirectoryChangeHandler::PostRemoved(const std::wstring& path, const std::wstring& name)
{
    Post(std::make_unique<PendingNotification>(PendingNotification{nullptr, 2, path, {}, name, {}, 0}));
}

void CDelayedDirectoryChangeHandler::PostModified(const std::wstring& path, const std::wstring& name)
{
    Post(std::make_unique<PendingNotification>(PendingNotification{nullptr, 3, path, {}, name, {}, 0}));
}

void CDelayedDirectoryChangeHandler::PostRenamed(const std::wstring& oldPath, const std::wstring& oldName,
                                                 const std::wstring& newPath, const std::wstring& newName)
{
    Post(std::make_unique<PendingNotification>(PendingNotification{nullptr, 4, oldPath, newPath, oldName, newName, 0}));
}

void CDelayedDirectoryChangeHandler::PostReadError(uint32_t error, const std::wstring& folder)
{
    Post(std::make_unique<PendingNotification>(PendingNotification{nullptr, 5, folder, {}, {}, {}, error}));
}

void CDelayedDirectoryChangeHandler::PostWatchStarted(uint32_t error, const std::wstring& folder)
{
    Post(std::make_unique<PendingNotification>(PendingNotification{nullptr, 6, folder, {}, {}, {}, error}));
}

void CDelayedDirectoryChangeHandler::PostWatchStopped(const std::wstring& folder, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock_); // stopped_, stopHandled_
    // Posts after this are dropped, while those already queued are still delivered before the
    // stop.
    stopped_ = true;
    // Reset so a second stop waits for its own delivery.
    stopHandled_ = false;
    hold.unlock();
    Post(std::make_unique<PendingNotification>(PendingNotification{nullptr, 7, folder, {}, {}, {}, 0}));
    // The delivery thread cannot wait for itself; the stop is delivered after what it is on.
    if (CDelayedNotificationThread::OnDeliveryThread())
        return;
    hold.lock();
    // Bounded by limit: on timeout it returns while the stop may still be pending.
    stopChanged_.wait_for(hold, limit, [&] { return stopHandled_; });
}

bool CDelayedDirectoryChangeHandler::Includes(const std::wstring& name) const
{
    if (include_.empty())
        return true;
    for (const std::wstring& p : include_)
        if (WildcardMatch(name, p))
            return true;
    return false;
}

bool CDelayedDirectoryChangeHandler::PassesNames(const PendingNotification& n) const
{
    // A rename passes if either name matches, e.g. "*.ini" passes a rename from "a.tmp" to
    // "a.ini".
    return Includes(n.name) || (n.code == 4 && Includes(n.newName));
}

void CDelayedDirectoryChangeHandler::Deliver(const PendingNotification& n)
{
    // Copied under the lock and called without it. Once a stop has been delivered the handler is
    // null and everything is dropped.
    CDirectoryChangeHandlerPtr handler;
    {
        std::lock_guard<std::mutex> hold(lock_); // handler_
        handler = handler_;
    }
    if (!handler)
        return;
    // Only codes 1 to 4 are filtered, and only in this mode; errors and watch start and stop
    // always reach the handler.
    if (n.code >= 1 && n.code <= 4 && filterFlags_ == kFilterNamesThenHandler) {
        if (!PassesNames(n) || !handler->AcceptChange(n.code, n.path, n.newPath))
            return;
    }
    switch (n.code) {
    case 1: handler->HandleAdded(n.path); break;
    case 2: handler->HandleRemoved(n.path); break;
    case 3: handler->HandleModified(n.path); break;
    case 4: handler->HandleRenamed(n.path, n.newPath); break;
    case 5: handler->HandleReadError(n.error, n.path); break;
    case 6: handler->HandleWatchStarted(n.error, n.path); break;
    case 7: {
        handler->HandleWatchStopped(n.path);
        std::lock_guard<std::mutex> hold(lock_); // handler_, stopHandled_
        // Released after HandleWatchStopped, then the waiting PostWatchStopped is woken.
        handler_.reset();
        stopHandled_ = true;
        stopChanged_.notify_all();
        break;
    }
    default: break;
    }
}
