#pragma once
// Watches folders of this process for changes of their entries (not of subfolders) and hands
// each change to the folder's handler on the process-wide delivery thread, after testing the
// entry's name against the watch's include patterns.
//
// One inotify instance and one worker thread per watcher, both made by the first AddWatch.
// AddWatch and destruction are safe from any thread, the delivery thread included (a handler
// may end its own watch or drop the watcher); the worker only reads and posts.
#include "service/provision/DelayedDirectoryChangeHandler.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarv::platform {
class CDirectoryChangeReader;
}

class CDirectoryChangeWatcher {
public:
    // Notifications always go through the delivery thread: `hasGui` (a window deliverer for
    // processes with a message loop) is accepted and has no effect. `filterFlags` 8 tests the
    // names, then asks the handler; other modes pass everything.
    CDirectoryChangeWatcher(bool hasGui, uint32_t filterFlags);
    virtual ~CDirectoryChangeWatcher();
    CDirectoryChangeWatcher(const CDirectoryChangeWatcher&) = delete;
    CDirectoryChangeWatcher& operator=(const CDirectoryChangeWatcher&) = delete;

    // Starts watching `folder`; `includeFilter` holds ";"-separated wildcard patterns for the
    // entry names, empty for every name. A folder already watched (the same device and inode)
    // is first unwatched. Returns 0, or 87 (no folder or handler), 161 (not a folder), 14 (no
    // memory), 164 (no thread) or the error of the kernel's watch; nothing is left behind.
    uint32_t AddWatch(const std::wstring& folder, const CDirectoryChangeHandlerPtr& handler,
                      const std::wstring& includeFilter);

    // How long ending a watch waits for its handler's last notification.
    static constexpr std::chrono::milliseconds kStopLimit{10000};

    struct CDirWatchInfo;

private:
    void Work();
    static void End(CDirWatchInfo& watch);

    const uint32_t filterFlags_;
    std::mutex lock_; // guards watches_ and the creation of reader_ and worker_
    std::vector<std::shared_ptr<CDirWatchInfo>> watches_;
    std::unique_ptr<zarv::platform::CDirectoryChangeReader> reader_;
    std::thread worker_;
    std::atomic<bool> stopping_{false};
};
