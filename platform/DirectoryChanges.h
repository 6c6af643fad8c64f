#pragma once
// Directory change records in the core's terms: (action, name) with 1 added, 2 removed,
// 3 modified (written and closed), 4 old name and 5 new name of a rename, plus the two
// conditions a watch must recover from: lost events and the folder itself gone.
//
// CInotifyRecordParser turns the bytes of inotify reads into records; it is pure and keeps
// only the old name of a rename that a read boundary cut from its new name. One object per
// inotify instance, used by one thread at a time.
//
// CDirectoryChangeReader owns one inotify instance and watches folders by path. A folder that
// is deleted, renamed away or whose events overflowed is followed through the nearest existing
// parent until a folder is at its path again; the watch is then re-added and reported as
// kFolderBack, so the owner can count it as one change of the files it watches. Wait runs on
// one thread; Add, Remove and Wake are safe from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::platform {

namespace dirchange {
constexpr uint32_t kAdded = 1;
constexpr uint32_t kRemoved = 2;
constexpr uint32_t kModified = 3;
constexpr uint32_t kOldName = 4;
constexpr uint32_t kNewName = 5;
// Events were dropped by the kernel (the queue overflowed); names are empty.
constexpr uint32_t kOverflow = 0x100;
// The watched folder was deleted, moved or unmounted; its watch has ended.
constexpr uint32_t kFolderGone = 0x101;
// Reader only: the folder is at its path again and watched anew.
constexpr uint32_t kFolderBack = 0x102;
} // namespace dirchange

struct DirectoryChange {
    int watch = -1; // the inotify watch the record came from; -1 for kOverflow
    uint32_t action = 0;
    std::string name; // relative to the folder; empty for the folder's own events
    bool operator==(const DirectoryChange& o) const { return watch == o.watch && action == o.action && name == o.name; }
};

class CInotifyRecordParser {
public:
    // Appends the records of one read. False when the bytes end inside a record (the rest of
    // the buffer is ignored; what came before is kept).
    bool Parse(const uint8_t* data, std::size_t size, std::vector<DirectoryChange>& out);
    // The descriptor is drained: an old name still waiting for its new name was moved out of
    // the folder, and is reported as removed.
    void Flush(std::vector<DirectoryChange>& out);
    // Whether an old name waits for its new name.
    bool HasPending() const { return !pending_.empty(); }

private:
    struct PendingMove {
        int watch;
        uint32_t cookie;
        std::string name;
    };
    std::vector<PendingMove> pending_;
};

class CDirectoryChangeReader {
public:
    // Throws std::system_error when no inotify instance (or wake-up descriptor) can be made.
    CDirectoryChangeReader();
    ~CDirectoryChangeReader();
    CDirectoryChangeReader(const CDirectoryChangeReader&) = delete;
    CDirectoryChangeReader& operator=(const CDirectoryChangeReader&) = delete;

    // Starts watching `folder` (not its subfolders). Returns a Windows error (0 on success) and
    // the id that tags its records. The errno of a failure is left in errno.
    uint32_t Add(const std::filesystem::path& folder, int& id);
    void Remove(int id);

    // Waits up to `timeout` for changes, or until Wake. Records carry the id given by Add in
    // `watch`; kOverflow is reported once for every folder. False when reading failed (errno).
    bool Wait(std::chrono::milliseconds timeout, std::vector<DirectoryChange>& out);
    void Wake();

private:
    struct Folder {
        std::filesystem::path path;
        int wd = -1;        // the folder's own watch, or -1 while it is gone
        int parentWd = -1;  // the watch on the nearest existing parent while it is gone
    };
    bool Follow(Folder& folder);
    bool TryReturn(int id, Folder& folder, std::vector<DirectoryChange>& out);
    void DropWatch(int wd);

    struct Fds;
    std::unique_ptr<Fds> fds_;
    CInotifyRecordParser parser_;
    std::mutex lock_; // guards folders_ and nextId_
    std::map<int, Folder> folders_; // by id; two may share one kernel watch (one inode)
    int nextId_ = 1;
};

} // namespace zarv::platform

namespace zarv::platform {

// What makes two folder paths the same folder: the device and inode behind them.
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FolderId& o) const { return device == o.device && inode == o.inode; }
};
// False when nothing is at the path or it is not a directory (links followed).
bool GetFolderId(const std::filesystem::path& folder, FolderId& id);

} // namespace zarv::platform
