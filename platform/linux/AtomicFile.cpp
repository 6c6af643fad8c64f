/*
 * Replaces a file's content atomically: the content goes to a uniquely named temporary file beside
 * the target, is flushed to disk and renamed over the target, and then the folder is synced so the
 * rename itself persists. Temporary names carry the writer's pid, so RemoveStaleTempFiles can
 * delete leftovers whose writer no longer exists while keeping files of running processes.
 * WriteFileAtomically runs that cleanup for its own target before each write, so leftovers of
 * earlier writes to it are removed.
 */
#include "platform/AtomicFile.h"

#include "platform/linux/FdWrite.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::platform {

namespace {

// The random suffix keeps names apart between threads and between writes of one process, since the
// open below uses O_EXCL and refuses an existing name.
std::string TempName(const std::filesystem::path& target)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[32];
    // %016llx always yields exactly 16 lowercase hex digits, the width TempFileWriter demands.
    std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    return target.string() + suffix;
}

// The writer's pid when `name` has the form TempName gives ("<file>.<pid>.<16 hex digits>.tmp"),
// for `file` when it is given; else 0.
pid_t TempFileWriter(const std::string& name, const std::string& file)
{
    const std::string tail = ".tmp";
    if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    const std::string stem = name.substr(0, name.size() - tail.size());
    const size_t hexDot = stem.rfind('.');
    if (hexDot == std::string::npos || hexDot == 0 || stem.size() - hexDot - 1 != 16 ||
        stem.find_first_not_of("0123456789abcdef", hexDot + 1) != std::string::npos)
        return 0;
    const size_t pidDot = stem.rfind('.', hexDot - 1);
    if (pidDot == std::string::npos || pidDot == 0 || (!file.empty() && stem.compare(0, pidDot, file) != 0))
        return 0;
    const std::string digits = stem.substr(pidDot + 1, hexDot - pidDot - 1);
    // At most nine digits keeps std::stol and the pid_t cast in range; returning 0 marks "not a
    // temp file", and the caller skips 0 before any kill.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<pid_t>(std::stol(digits));
}

} // namespace

void RemoveStaleTempFiles(const std::filesystem::path& folder, const std::string& file)
{
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return;
    bool removed = false;
    while (const dirent* e = ::readdir(dir)) {
        // With an empty `file`, temp files of any target in the folder match.
        const pid_t writer = TempFileWriter(e->d_name, file);
        // A pid that exists (or that we may not signal) may still be writing.
        if (writer == 0 || ::kill(writer, 0) == 0 || errno != ESRCH)
            continue;
        if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0)
            removed = true;
    }
    ::closedir(dir);
    if (removed)
        SyncFolder(folder);
}

void SyncFolder(const std::filesystem::path& folder)
{
    const std::string dir = folder.empty() ? std::string(".") : folder.string();
    const linuxos::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd)
        ::fsync(dfd.Get());
}

bool WriteFileAtomically(const std::filesystem::path& target, const std::string& content, std::string& error)
{
    RemoveStaleTempFiles(target.parent_path(), target.filename().string());
    const std::string tmp = TempName(target);
    // Keep the permissions of the file being replaced; new files get 0644.
    mode_t mode = 0644;
    // Only the permission bits are kept, so a 0600 file stays 0600; without an existing file the
    // 0644 default applies.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    linuxos::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        // Building the message may change errno, so the open's value is restored for the caller.
        const int openErrno = errno;
        error = target.string() + ": cannot open file (" + std::strerror(openErrno) + ")";
        errno = openErrno;
        return false;
    }
    // fsync comes before the rename so the new name never points at content that is not yet on
    // disk.
    bool ok = linuxos::WriteFully(fd.Get(), content.data(), content.size()) && ::fsync(fd.Get()) == 0;
    int savedErrno = errno;
    // A close error counts only if everything before succeeded, so the errno of the first failure
    // is the one reported.
    if (fd.Close() != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    // Any failure removes the temporary file and leaves the target untouched.
    if (!ok) {
        ::unlink(tmp.c_str());
        error = target.string() + ": cannot write file (" + std::strerror(savedErrno) + ")";
        errno = savedErrno;
        return false;
    }
    SyncFolder(target.parent_path()); // makes the rename itself durable
    return true;
}

} // namespace zarv::platform
