#include "platform/DirectoryChanges.h"

#include "platform/WinError.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarv::platform {

namespace fs = std::filesystem;
using linuxos::UniqueFd;

namespace {

// IN_MODIFY is left out on purpose: it fires for every write, so a reader would see half a
// file. IN_CLOSE_WRITE comes once the writer is done.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr std::size_t kHeader = sizeof(struct inotify_event);

// How long an old name waits for its new name once nothing is left to read.
constexpr int kRenameGraceMs = 50;

} // namespace

bool CInotifyRecordParser::Parse(const uint8_t* data, std::size_t size, std::vector<DirectoryChange>& out)
{
    std::size_t at = 0;
    while (at < size) {
        if (size - at < kHeader)
            return false;
        struct inotify_event ev;
        std::memcpy(&ev, data + at, kHeader);
        if (ev.len > size - at - kHeader)
            return false;
        const char* nameStart = reinterpret_cast<const char*>(data + at + kHeader);
        std::string name(nameStart, strnlen(nameStart, ev.len));
        at += kHeader + ev.len;

        const bool pairs = (ev.mask & IN_MOVED_TO) && !pending_.empty() && pending_.front().cookie == ev.cookie &&
                           pending_.front().watch == ev.wd;
        if (!pairs)
            Flush(out);
        if (ev.mask & IN_Q_OVERFLOW) {
            out.push_back({-1, dirchange::kOverflow, {}});
        } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
            out.push_back({ev.wd, dirchange::kFolderGone, {}});
        } else if (ev.mask & IN_MOVED_FROM) {
            pending_.push_back({ev.wd, ev.cookie, std::move(name)});
        } else if (ev.mask & IN_MOVED_TO) {
            if (pairs) {
                out.push_back({ev.wd, dirchange::kOldName, std::move(pending_.front().name)});
                pending_.clear();
                out.push_back({ev.wd, dirchange::kNewName, std::move(name)});
            } else {
                out.push_back({ev.wd, dirchange::kAdded, std::move(name)});
            }
        } else if (ev.mask & IN_CREATE) {
            out.push_back({ev.wd, dirchange::kAdded, std::move(name)});
        } else if (ev.mask & IN_DELETE) {
            out.push_back({ev.wd, dirchange::kRemoved, std::move(name)});
        } else if (ev.mask & IN_CLOSE_WRITE) {
            out.push_back({ev.wd, dirchange::kModified, std::move(name)});
        }
    }
    return true;
}

void CInotifyRecordParser::Flush(std::vector<DirectoryChange>& out)
{
    for (PendingMove& p : pending_)
        out.push_back({p.watch, dirchange::kRemoved, std::move(p.name)});
    pending_.clear();
}

struct CDirectoryChangeReader::Fds {
    UniqueFd inotify;
    UniqueFd wake;
};

CDirectoryChangeReader::CDirectoryChangeReader() : fds_(std::make_unique<Fds>())
{
    fds_->inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fds_->inotify)
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    fds_->wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fds_->wake)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

CDirectoryChangeReader::~CDirectoryChangeReader() = default;

uint32_t CDirectoryChangeReader::Add(const fs::path& folder, int& id)
{
    const int wd = ::inotify_add_watch(fds_->inotify.Get(), folder.c_str(), kFolderMask);
    if (wd < 0) {
        const int err = errno;
        const uint32_t code = err == ENOTDIR || err == ENOENT ? 161u : WinErrorFromErrno(err);
        errno = err;
        return code;
    }
    std::lock_guard<std::mutex> hold(lock_); // folders_
    id = nextId_++;
    folders_[id] = Folder{folder, wd, -1};
    return kErrorSuccess;
}

void CDirectoryChangeReader::Remove(int id)
{
    std::lock_guard<std::mutex> hold(lock_); // folders_
    const auto it = folders_.find(id);
    if (it == folders_.end())
        return;
    const Folder f = it->second;
    folders_.erase(it);
    DropWatch(f.wd);
    DropWatch(f.parentWd);
}

// Removes a kernel watch no folder uses any more (two folders may share one). Lock held.
void CDirectoryChangeReader::DropWatch(int wd)
{
    if (wd < 0)
        return;
    for (const auto& [id, f] : folders_)
        if (f.wd == wd || f.parentWd == wd)
            return;
    ::inotify_rm_watch(fds_->inotify.Get(), wd);
}

// Watches the nearest existing parent of a folder that is gone. True when, once that watch was
// in place, the next folder on the way down existed already (created meanwhile, so no event
// will tell): the caller then looks again. Lock held.
bool CDirectoryChangeReader::Follow(Folder& folder)
{
    const int old = folder.parentWd;
    folder.parentWd = -1;
    fs::path watched;
    for (fs::path p = folder.path.parent_path(); !p.empty(); p = p.parent_path()) {
        const int wd = ::inotify_add_watch(fds_->inotify.Get(), p.c_str(), kFolderMask);
        if (wd >= 0) {
            folder.parentWd = wd;
            watched = p;
            break;
        }
        if (p == p.root_path())
            break;
    }
    if (old != folder.parentWd)
        DropWatch(old);
    if (watched.empty())
        return false;
    const fs::path rest = folder.path.lexically_relative(watched);
    if (rest.empty() || rest.begin() == rest.end())
        return false;
    struct stat st;
    return ::stat((watched / *rest.begin()).c_str(), &st) == 0;
}

// A folder that was gone is watched again when a folder is at its path. Lock held.
bool CDirectoryChangeReader::TryReturn(int id, Folder& folder, std::vector<DirectoryChange>& out)
{
    for (int round = 0; round < 64; ++round) {
        const int wd = ::inotify_add_watch(fds_->inotify.Get(), folder.path.c_str(), kFolderMask);
        if (wd >= 0) {
            folder.wd = wd;
            const int parent = std::exchange(folder.parentWd, -1);
            DropWatch(parent);
            out.push_back({id, dirchange::kFolderBack, {}});
            return true;
        }
        if (!Follow(folder))
            return false;
    }
    return false;
}

bool CDirectoryChangeReader::Wait(std::chrono::milliseconds timeout, std::vector<DirectoryChange>& out)
{
    pollfd fds[2] = {{fds_->inotify.Get(), POLLIN, 0}, {fds_->wake.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n < 0)
        return errno == EINTR;
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(fds_->wake.Get(), &count, sizeof count);
    }
    std::vector<DirectoryChange> raw;
    alignas(struct inotify_event) uint8_t buf[64 * 1024];
    // A bounded number of reads per call, so a flood of changes cannot keep the caller here.
    bool drained = !(fds[0].revents & POLLIN);
    bool graced = false;
    for (int reads = 0; reads < 64 && !drained;) {
        const ssize_t got = ::read(fds_->inotify.Get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return false;
            drained = true;
            // The kernel queues a rename's two halves one after the other; a read may come
            // between them. Give the new name a moment before calling the old one moved out.
            if (parser_.HasPending() && !graced) {
                graced = true;
                pollfd more = {fds_->inotify.Get(), POLLIN, 0};
                if (::poll(&more, 1, kRenameGraceMs) > 0)
                    drained = false;
            }
        } else {
            ++reads;
            parser_.Parse(buf, static_cast<std::size_t>(got), raw);
        }
    }
    // Only with nothing left to read is an old name without its new name known to be moved out.
    if (drained)
        parser_.Flush(raw);
    if (raw.empty())
        return true;

    std::lock_guard<std::mutex> hold(lock_); // folders_
    for (const DirectoryChange& r : raw) {
        for (auto& [id, f] : folders_) {
            if (r.action == dirchange::kOverflow) {
                out.push_back({id, dirchange::kOverflow, {}});
            } else if (f.wd >= 0 && r.watch == f.wd) {
                if (r.action == dirchange::kFolderGone) {
                    const int wd = std::exchange(f.wd, -1);
                    out.push_back({id, dirchange::kFolderGone, {}});
                    DropWatch(wd); // a moved folder keeps its watch on the new path otherwise
                    TryReturn(id, f, out);
                } else {
                    out.push_back({id, r.action, r.name});
                }
            } else if (f.wd < 0 && f.parentWd >= 0 && r.watch == f.parentWd) {
                TryReturn(id, f, out);
            }
        }
    }
    return true;
}

void CDirectoryChangeReader::Wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(fds_->wake.Get(), &one, sizeof one);
}

} // namespace zarv::platform

namespace zarv::platform {

bool GetFolderId(const std::filesystem::path& folder, FolderId& id)
{
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

} // namespace zarv::platform
