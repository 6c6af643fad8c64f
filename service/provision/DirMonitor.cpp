/*
 * A worker thread waits on the change reader, maps each change's watch id to its folder through
 * folders_, and pushes events into the bounded queue in dir_monitor_impl. async_monitor runs each
 * wait on the private waits_ I/O context and its own thread: the wait pops from that queue in 200
 * ms slices, then posts the caller's handler to the caller's I/O context, with the event or with
 * 995 once the queue stops. add_directory, remove_directory and the worker share folders_ under
 * lock_. Destruction first stops the queue, then ends the worker, then lets the wait thread drain.
 */
#include "service/provision/DirMonitor.h"

#include "platform/DirectoryChanges.h"
#include "platform/Log.h"
#include "platform/TextConv.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
namespace dc = zarv::platform::dirchange;
using zarv::text::Utf8ToWide;
using zarv::text::WideToUtf8;

namespace {
constexpr const char* kPrefix = "boost::asio::basic_dir_monitor_service::";
// A rescan after lost events looks at no more entries than this.
constexpr int kRescanLimit = 4096;
// The Windows code reported for a failure inside the worker.
constexpr int kWorkerFailure = 1106;
} // namespace

// Events arriving after stop() are dropped. When the queue is full, an event equal in type and
// path to one already queued is discarded; otherwise the oldest is evicted. For example, at 1024
// queued, a second "modified a.txt" is dropped, while a new path pops the front and the size stays
// at 1024.
void dir_monitor_impl::push(dir_monitor_event e)
{
    {
        std::lock_guard<std::mutex> hold(lock_); // events_, running_
        if (!running_)
            return;
        if (events_.size() >= kMaxQueuedEvents) {
            // A burst the reader has not caught up with: an event equal to one still queued adds
            // nothing (the observer reads the file afresh); otherwise the oldest makes room.
            for (const auto& q : events_)
                if (q.type == e.type && q.path == e.path)
                    return;
            events_.pop_front();
        }
        events_.push_back(std::move(e));
    }
    // Notified after the lock is released, so the woken waiter does not block again on lock_ at
    // once.
    changed_.notify_one();
}

bool dir_monitor_impl::pop(dir_monitor_event& e, std::chrono::milliseconds slice)
{
    std::unique_lock<std::mutex> hold(lock_); // events_, running_
    // The predicate guards against spurious wakeups and ends the wait early on stop.
    changed_.wait_for(hold, slice, [&] { return !running_ || !events_.empty(); });
    // After stop(), queued events are no longer handed out, and false means either a timeout or
    // the end; the caller tells them apart with running().
    if (!running_ || events_.empty())
        return false;
    e = std::move(events_.front());
    events_.pop_front();
    return true;
}

void dir_monitor_impl::stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_); // running_
        running_ = false;
    }
    changed_.notify_all();
}

bool dir_monitor_impl::running()
{
    std::lock_guard<std::mutex> hold(lock_); // running_
    return running_;
}

// The reader is made first, so a failure throws before any thread exists. The work guard keeps
// waits_.run() from returning while no wait is posted.
basic_dir_monitor_service::basic_dir_monitor_service(boost::asio::io_context& caller)
    : caller_(caller), impl_(std::make_shared<dir_monitor_impl>())
{
    try {
        reader_ = std::make_unique<zarv::platform::CDirectoryChangeReader>();
    } catch (const std::system_error& e) {
        // Rewrapped with the same error code and the message the header documents.
        throw std::system_error(e.code(), std::string(kPrefix) + "init_iocp: CreateIoCompletionPort failed");
    }
    waitsGuard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        waits_.get_executor());
    worker_ = std::thread([this] { Work(); });
    try {
        waitThread_ = std::thread([this] { waits_.run(); });
    } catch (...) {
        stopping_ = true;
        reader_->Wake();
        worker_.join();
        throw;
    }
}

basic_dir_monitor_service::~basic_dir_monitor_service()
{
    // Stopping the queue first makes every pending wait leave its loop within one slice.
    impl_->stop();
    stopping_ = true;
    // Wake brings the worker out of its current Wait so it sees stopping_.
    reader_->Wake();
    worker_.join();
    // A pending wait sees the stop within its slice and completes with 995 before the thread ends.
    waitsGuard_.reset();
    waitThread_.join();
}

void basic_dir_monitor_service::add_directory(const std::wstring& folder)
{
    const fs::path path(WideToUtf8(folder));
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        throw std::invalid_argument(std::string(kPrefix) + "add_directory: " + path.string() +
                                    " is not a valid directory entry");
    int id = -1;
    if (reader_->Add(path, id) != 0)
        throw std::system_error(errno, std::generic_category(), std::string(kPrefix) + "add_directory: CreateFile failed");
    std::lock_guard<std::mutex> hold(lock_); // folders_
    folders_[id] = folder;
}

// Removes only the first entry whose folder string matches exactly; an unknown folder is ignored.
void basic_dir_monitor_service::remove_directory(const std::wstring& folder)
{
    std::lock_guard<std::mutex> hold(lock_); // folders_
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
        if (it->second == folder) {
            reader_->Remove(it->first);
            folders_.erase(it);
            return;
        }
    }
}

void basic_dir_monitor_service::async_monitor(Handler handler)
{
    // The guard travels with the posted wait, so the caller's run() does not return while the wait
    // is still pending.
    auto guard = boost::asio::make_work_guard(caller_);
    boost::asio::post(waits_, [impl = impl_, &caller = caller_, handler = std::move(handler), guard]() mutable {
        dir_monitor_event event;
        // Slices only let the wait notice the monitor's end.
        while (impl->running()) {
            if (impl->pop(event, std::chrono::milliseconds(200))) {
                boost::asio::post(caller, [handler, event] { handler(0, event); });
                return;
            }
        }
        boost::asio::post(caller, [handler] { handler(kErrorOperationAborted, dir_monitor_event{}); });
    });
}

void basic_dir_monitor_service::Work()
{
    std::vector<zarv::platform::DirectoryChange> changes;
    bool reported = false;
    while (!stopping_) {
        changes.clear();
        // The one-second slice bounds how long a stop can go unnoticed.
        if (!reader_->Wait(std::chrono::milliseconds(1000), changes)) {
            // Logged once, not thrown: there is nobody on this thread to catch it.
            if (!std::exchange(reported, true))
                ZLOG(error) << kPrefix << "work_thread: GetQueuedCompletionStatus failed: "
                            << std::generic_category().message(errno) << " (" << kWorkerFailure << ")";
            // The pause keeps a reader that fails every time from spinning the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        std::lock_guard<std::mutex> hold(lock_); // folders_
        for (const auto& c : changes) {
            const auto it = folders_.find(c.watch);
            if (it == folders_.end())
                continue;
            const std::wstring& folder = it->second;
            if (c.action >= dc::kAdded && c.action <= dc::kNewName) {
                // The reader's action value becomes the event type unchanged.
                impl_->push({folder + L"/" + Utf8ToWide(c.name), static_cast<int>(c.action)});
            } else if (c.action == dc::kOverflow || c.action == dc::kFolderBack) {
                // Changes were lost: every file there counts as modified once.
                std::error_code ec;
                int seen = 0;
                // The cap counts every entry, files or not, and the first iteration error ends the
                // rescan.
                for (fs::directory_iterator e(WideToUtf8(folder), ec), end; !ec && e != end && seen < kRescanLimit;
                     e.increment(ec), ++seen) {
                    std::error_code typeEc;
                    if (e->is_regular_file(typeEc))
                        impl_->push({folder + L"/" + Utf8ToWide(e->path().filename().string()), dc::kModified});
                }
            }
        }
    }
}
