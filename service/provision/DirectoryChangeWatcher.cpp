/*
 * AddWatch resolves the folder's identity and ends any watch already on it. It then wraps the
 * handler in a per-watch CDelayedDirectoryChangeHandler, and creates the shared reader and worker
 * thread on first use under lock_. The worker reads batches of changes, finds each change's watch
 * by its reader id and turns the reader's actions into Post* calls on that wrapper. It pairs an
 * old name with the following new name as one rename and rescans the folder when events were lost.
 * Ending a watch posts its stop and waits up to kStopLimit, always outside lock_. A failed read
 * ends every watch with a read error and the worker returns.
 */
#include "service/provision/DirectoryChangeWatcher.h"

#include "platform/DirectoryChanges.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"

#include <cerrno>
#include <new>
#include <system_error>

namespace fs = std::filesystem;
namespace dc = zarv::platform::dirchange;
using zarv::text::Utf8ToWide;
using zarv::text::WideToUtf8;

namespace {
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorOutOfMemory = 14;
constexpr uint32_t kErrorMaxThreadsReached = 164;
// A rescan after lost events looks at no more entries than this.
constexpr int kRescanLimit = 4096;
} // namespace

// Shared between watches_ and the code ending it. id is the folder's identity when the watch
// began, and readerId stays -1 until the reader accepts the folder.
struct CDirectoryChangeWatcher::CDirWatchInfo {
    std::shared_ptr<CDelayedDirectoryChangeHandler> delivery;
    std::wstring folder;
    zarv::platform::FolderId id;
    int readerId = -1;
};

CDirectoryChangeWatcher::CDirectoryChangeWatcher(bool /*hasGui*/, uint32_t filterFlags) : filterFlags_(filterFlags)
{
}

CDirectoryChangeWatcher::~CDirectoryChangeWatcher()
{
    std::vector<std::shared_ptr<CDirWatchInfo>> ending;
    {
        std::lock_guard<std::mutex> hold(lock_); // watches_
        // Watches are taken out under the lock but ended after it, since ending waits on the
        // delivery thread, whose handler may call back into this watcher.
        ending.swap(watches_);
        for (const auto& w : ending)
            reader_->Remove(w->readerId);
    }
    for (const auto& w : ending)
        End(*w);
    // Set only after every watch has ended, so the worker keeps running until then.
    stopping_ = true;
    if (reader_)
        reader_->Wake();
    if (worker_.joinable())
        worker_.join();
}

// The handler's last notification; waits for it unless called on the delivery thread.
void CDirectoryChangeWatcher::End(CDirWatchInfo& watch)
{
    watch.delivery->PostWatchStopped(watch.folder, kStopLimit);
}

uint32_t CDirectoryChangeWatcher::AddWatch(const std::wstring& folder, const CDirectoryChangeHandlerPtr& handler,
                                           const std::wstring& includeFilter)
{
    if (folder.empty() || !handler)
        return zarv::platform::kErrorInvalidParameter;
    const fs::path path(WideToUtf8(folder));
    zarv::platform::FolderId id;
    if (!zarv::platform::GetFolderId(path, id))
        return kErrorBadPathname;

    std::shared_ptr<CDirWatchInfo> old;
    {
        std::lock_guard<std::mutex> hold(lock_); // watches_
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            // The folder a watch started on, or the one now at its path (a watch follows its
            // path when the folder is replaced).
            zarv::platform::FolderId now;
            // A watch also matches when its path now names this folder. For example, if /a was
            // watched and then replaced by a new folder, AddWatch("/a") finds the old watch
            // through the second test.
            if ((*it)->id == id || (zarv::platform::GetFolderId(WideToUtf8((*it)->folder), now) && now == id)) {
                old = *it;
                reader_->Remove(old->readerId);
                watches_.erase(it);
                break;
            }
        }
    }
    // Ended outside the lock: its handler may call back into this watcher meanwhile.
    if (old)
        End(*old);

    std::shared_ptr<CDirWatchInfo> watch;
    // Allocated before lock_ is taken; a failure returns without touching watches_.
    try {
        watch = std::make_shared<CDirWatchInfo>();
        watch->delivery = std::make_shared<CDelayedDirectoryChangeHandler>(handler, includeFilter, filterFlags_);
    } catch (const std::bad_alloc&) {
        return kErrorOutOfMemory;
    } catch (const std::system_error&) {
        return kErrorMaxThreadsReached; // the delivery thread could not start
    }
    watch->folder = folder;
    watch->id = id;

    std::lock_guard<std::mutex> hold(lock_); // watches_, reader_, worker_
    try {
        if (!reader_)
            reader_ = std::make_unique<zarv::platform::CDirectoryChangeReader>();
    } catch (const std::system_error& e) {
        // The reader reports an errno value, converted here to the codes AddWatch returns.
        return zarv::platform::WinErrorFromErrno(e.code().value());
    }
    const uint32_t added = reader_->Add(path, watch->readerId);
    if (added != zarv::platform::kErrorSuccess)
        return added;
    // The worker is started by the first watch the reader accepts.
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { Work(); });
        } catch (const std::system_error& e) {
            // The reader's watch is undone so a failed AddWatch leaves no watch behind.
            reader_->Remove(watch->readerId);
            // A thread error without a code is reported as 164.
            return e.code().value() ? zarv::platform::WinErrorFromErrno(e.code().value()) : kErrorMaxThreadsReached;
        }
    }
    // Posted under lock_ before the watch becomes visible, so the worker cannot post a change for
    // this watch ahead of the start notification.
    watch->delivery->PostWatchStarted(0, folder);
    watches_.push_back(watch);
    return zarv::platform::kErrorSuccess;
}

void CDirectoryChangeWatcher::Work()
{
    std::vector<zarv::platform::DirectoryChange> changes;
    while (!stopping_) {
        changes.clear();
        const bool ok = reader_->Wait(std::chrono::milliseconds(1000), changes);
        // errno is captured at once, before the lock and other calls can overwrite it.
        const int err = errno;
        std::lock_guard<std::mutex> hold(lock_); // watches_
        if (!ok) {
            // The instance cannot be read any more: every watch ends here.
            for (const auto& w : watches_) {
                w->delivery->PostReadError(zarv::platform::WinErrorFromErrno(err), w->folder);
                reader_->Remove(w->readerId);
            }
            // Clearing watches_ leaves nothing for the destructor to end, so these handlers get a
            // read error as their last notification rather than a stop.
            watches_.clear();
            return;
        }
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const auto& c = changes[i];
            std::shared_ptr<CDirWatchInfo> w;
            // Linear search by reader id; if several match, the last one wins.
            for (const auto& candidate : watches_)
                if (candidate->readerId == c.watch)
                    w = candidate;
            if (!w)
                continue;
            const std::wstring name = Utf8ToWide(c.name);
            const std::wstring full = w->folder + L"/" + name;
            switch (c.action) {
            case dc::kAdded: w->delivery->PostAdded(full, name); break;
            case dc::kRemoved: w->delivery->PostRemoved(full, name); break;
            case dc::kModified: w->delivery->PostModified(full, name); break;
            case dc::kOldName:
                // The pair is taken only when the very next change is a new name on the same
                // watch. For example, old "a.txt" then new "b.txt" becomes one rename from
                // folder/a.txt to folder/b.txt, and i skips the second record. An unpaired old
                // name counts as a removal.
                if (i + 1 < changes.size() && changes[i + 1].action == dc::kNewName && changes[i + 1].watch == c.watch) {
                    const std::wstring newName = Utf8ToWide(changes[++i].name);
                    w->delivery->PostRenamed(full, name, w->folder + L"/" + newName, newName);
                } else {
                    w->delivery->PostRemoved(full, name);
                }
                break;
            // A new name with no old name before it counts as an added entry.
            case dc::kNewName: w->delivery->PostAdded(full, name); break;
            case dc::kOverflow:
            case dc::kFolderBack: {
                // Changes were lost: each file the patterns take counts as modified once.
                std::error_code ec;
                int seen = 0;
                // The cap counts every entry, files or not, and the first iteration error ends the
                // rescan.
                for (fs::directory_iterator it(WideToUtf8(w->folder), ec), end; !ec && it != end && seen < kRescanLimit;
                     it.increment(ec), ++seen) {
                    const std::wstring entry = Utf8ToWide(it->path().filename().string());
                    std::error_code typeEc;
                    // Names are tested with Includes here, so files outside the patterns produce
                    // no post at all.
                    if (it->is_regular_file(typeEc) && w->delivery->Includes(entry))
                        w->delivery->PostModified(w->folder + L"/" + entry, entry);
                }
                break;
            }
            default: break; // kFolderGone: the reader follows the folder until it is back
            }
        }
    }
}
