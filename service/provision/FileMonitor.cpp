/*
 * Watches the parent folder of one file through a directory monitor service that runs on its own
 * I/O thread, and turns added, modified or renamed-in events for that file into OnFileChanged
 * calls. Start builds a shared MonitorContext holding the I/O context, the monitor, one
 * CDirectoryObserverImpl and the thread. Arm keeps one asynchronous wait queued, and Dispatch
 * hands each event to the context's observers and then re-arms. The directory observer reaches
 * OnEvent through a weak pointer, and OnEvent filters by path. Stop takes the monitor out under
 * lock_ and destroys it outside the lock; Join then waits for the thread and drops the context.
 */
#include "service/provision/FileMonitor.h"

#include "platform/TextConv.h"
#include "service/provision/PathMatch.h"

#include <filesystem>

namespace fs = std::filesystem;

void CDirectoryObserverImpl::Forward(uint32_t /*error*/, const dir_monitor_event& event)
{
    // Through the weak pointer, an event that arrives after the file monitor is gone is dropped
    // instead of reaching a destroyed object.
    if (const std::shared_ptr<CFileMonitor> monitor = monitor_.lock())
        monitor->OnEvent(event);
}

CFileMonitor::~CFileMonitor()
{
    // Stop comes first because the last wait ends without re-arming only once the monitor is gone;
    // the I/O loop then runs out of work and the join in Join can return.
    Stop();
    Join();
}

void CFileMonitor::AddObserver(std::shared_ptr<CFileChangeObserver> observer)
{
    // observers_ is read on the monitor thread without the lock, which is why observers must be
    // added before Start.
    observers_.push_back(std::move(observer));
}

void CFileMonitor::Start()
{
    std::lock_guard<std::mutex> hold(lock_); // context_
    // A second Start is a no-op.
    if (context_)
        return;
    auto context = std::make_shared<MonitorContext>();
    context->monitor = std::make_unique<basic_dir_monitor_service>(context->io);
    // The directory observer holds only a weak pointer, so the context owned by the thread does
    // not keep this monitor alive.
    context->observers.push_back(std::make_shared<CDirectoryObserverImpl>(weak_from_this()));
    // For example, "/a/b/list.ini" gives the folder "/a/b".
    const fs::path folder = fs::path(zarv::text::WideToUtf8(filePath_)).parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec); // a failure shows as "not a valid directory entry" below
    context->monitor->add_directory(zarv::text::Utf8ToWide(folder.string()));
    // Set before Arm, which dereferences context_.
    context_ = context;
    Arm();
    try {
        // The thread captures the context by shared pointer, so the I/O context outlives its run
        // loop even after context_ is reset.
        context->thread = std::thread([context] { context->io.run(); });
    } catch (...) {
        context_.reset(); // the monitor ends with the context; nothing stays half started
        throw;
    }
}

// Lock held.
void CFileMonitor::Arm()
{
    std::weak_ptr<CFileMonitor> self = weak_from_this();
    std::weak_ptr<MonitorContext> context = context_;
    // The handler holds only weak pointers, so a queued wait keeps neither the monitor nor the
    // context alive.
    context_->monitor->async_monitor([self, context](uint32_t error, const dir_monitor_event& event) {
        if (const auto monitor = self.lock())
            monitor->Dispatch(error, event);
    });
}

void CFileMonitor::Dispatch(uint32_t error, const dir_monitor_event& event)
{
    // The aborted wait comes from destroying the monitor in Stop; returning without Arm lets
    // io.run finish.
    if (error == kErrorOperationAborted)
        return;
    // The context is copied under the lock, and the observers then run without the lock held.
    std::shared_ptr<MonitorContext> context;
    {
        std::lock_guard<std::mutex> hold(lock_); // context_
        context = context_;
    }
    if (!context)
        return;
    for (const auto& o : context->observers) {
        // The numeric event kind selects the observer method; kinds outside 1 to 6 are ignored.
        switch (event.type) {
        case 1: o->Added(error, event); break;
        case 2: o->Removed(error, event); break;
        case 3: o->Modified(error, event); break;
        case 4: o->RenamedOldName(error, event); break;
        case 5: o->RenamedNewName(error, event); break;
        case 6: o->Reserved(error, event); break;
        default: break;
        }
    }
    std::lock_guard<std::mutex> hold(lock_); // context_, its monitor
    // A wait is re-armed only while the monitor exists; after Stop has taken it, nothing new is
    // queued.
    if (context_ && context_->monitor)
        Arm();
}

void CFileMonitor::OnEvent(const dir_monitor_event& event)
{
    // The comparison is by element, so "/a//b/./c" matches "/a/b/c".
    if (!SamePathElements(event.path, filePath_))
        return;
    for (const auto& o : observers_)
        o->OnFileChanged(event.path);
}

void CFileMonitor::Stop()
{
    std::unique_ptr<basic_dir_monitor_service> monitor;
    {
        std::lock_guard<std::mutex> hold(lock_); // context_, its monitor
        // Stop without Start, or a second Stop, does nothing.
        if (!context_ || !context_->monitor)
            return;
        // Moved out under the lock, so Dispatch sees no monitor and does not re-arm.
        monitor = std::move(context_->monitor);
    }
    monitor->remove_directory(
        zarv::text::Utf8ToWide(fs::path(zarv::text::WideToUtf8(filePath_)).parent_path().string()));
    // Destroyed outside the lock: its pending wait completes with 995 on the monitor thread,
    // whose dispatch takes the lock.
    monitor.reset();
}

void CFileMonitor::Join()
{
    std::shared_ptr<MonitorContext> context;
    {
        std::lock_guard<std::mutex> hold(lock_); // context_
        context = context_;
    }
    if (!context || !context->thread.joinable())
        return;
    // A thread cannot join itself, so on the monitor thread it is detached instead.
    if (context->thread.get_id() == std::this_thread::get_id()) {
        context->thread.detach(); // on the monitor thread: it ends when this call returns
    } else {
        context->thread.join();
    }
    std::lock_guard<std::mutex> hold(lock_); // context_
    // The context is dropped only if no new Start has replaced it in the meantime.
    if (context_ == context)
        context_.reset();
}
