#pragma once
// The watcher's side of a watch: changes found on the watcher's worker thread become pending
// notifications, posted to the process-wide delivery thread, which filters them by name and
// calls the caller's handler. Post* are safe from any thread; Deliver runs on the delivery
// thread.
#include "service/provision/DirectoryChangeHandler.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CDelayedDirectoryChangeHandler;

struct PendingNotification {
    std::shared_ptr<CDelayedDirectoryChangeHandler> handler;
    uint32_t code = 0; // 1 added, 2 removed, 3 modified, 4 renamed, 5 read error, 6 started, 7 stopped
    std::wstring path;    // full path, or the folder for codes 5 to 7
    std::wstring newPath; // code 4
    std::wstring name;    // the record's name(s), tested by the filter
    std::wstring newName;
    uint32_t error = 0;
};

class CDelayedNotifier {
public:
    virtual ~CDelayedNotifier() = default;
    // False when the notification could not be queued; it is then lost.
    virtual bool Post(std::unique_ptr<PendingNotification> notification) = 0;
};

// All thread deliverers share one thread; it starts with the first and ends with the last.
class CDelayedNotificationThread : public CDelayedNotifier {
public:
    CDelayedNotificationThread(); // throws std::system_error when the thread cannot start
    ~CDelayedNotificationThread() override;
    bool Post(std::unique_ptr<PendingNotification> notification) override;
    // Whether the calling thread is the delivery thread.
    static bool OnDeliveryThread();

    class Thread;

private:
    std::shared_ptr<Thread> thread_;
};

class CDelayedDirectoryChangeHandler : public std::enable_shared_from_this<CDelayedDirectoryChangeHandler> {
public:
    CDelayedDirectoryChangeHandler(CDirectoryChangeHandlerPtr handler, const std::wstring& includeFilter,
                                   uint32_t filterFlags);

    void PostAdded(const std::wstring& path, const std::wstring& name);
    void PostRemoved(const std::wstring& path, const std::wstring& name);
    void PostModified(const std::wstring& path, const std::wstring& name);
    void PostRenamed(const std::wstring& oldPath, const std::wstring& oldName, const std::wstring& newPath,
                     const std::wstring& newName);
    void PostReadError(uint32_t error, const std::wstring& folder);
    void PostWatchStarted(uint32_t error, const std::wstring& folder);
    // Posts the last notification of the watch and waits, up to `limit`, until it has been
    // delivered; on the delivery thread itself it does not wait. After it no change of this
    // watch reaches the caller's handler.
    void PostWatchStopped(const std::wstring& folder, std::chrono::milliseconds limit);

    // On the delivery thread.
    void Deliver(const PendingNotification& n);
    // The filter test of codes 1 to 4 on the record's names.
    bool PassesNames(const PendingNotification& n) const;
    // Whether one entry name passes the include patterns.
    bool Includes(const std::wstring& name) const;

private:
    void Post(std::unique_ptr<PendingNotification> n);

    std::mutex lock_; // guards handler_, stopHandled_ and stopped_
    std::condition_variable stopChanged_;
    CDirectoryChangeHandlerPtr handler_; // null once the stop has been delivered
    bool stopHandled_ = false;
    bool stopped_ = false; // no more changes are posted
    const std::vector<std::wstring> include_;
    const uint32_t filterFlags_;
    CDelayedNotificationThread notifier_;
};
