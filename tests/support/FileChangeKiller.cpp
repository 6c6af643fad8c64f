/*
 * Traces a stopped child with ptrace, stepping it from one system call stop to the next, and kills
 * it at the entry of the nth call that changes files. KillAtFileChange waits for the stop the
 * child makes in StopForFileChangeKiller, then loops on PTRACE_SYSCALL. ChangesFiles judges each
 * entry stop, reading the child's descriptors and paths through /proc and its memory. A Watchdog
 * thread kills the child when time runs out and remembers that it did, so a death by signal can be
 * told apart as a timeout.
 */
#include "support/FileChangeKiller.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>

namespace zarv::test {

namespace {

std::string ProcPath(pid_t pid, const std::string& rest)
{
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

// The kind of file behind the child's descriptor (0 when it cannot be told).
mode_t FdType(pid_t pid, uint64_t fd)
{
    struct stat st {};
    // The descriptor's /proc link is followed to the open file, so a closed descriptor gives 0 and
    // its writes are not counted.
    if (::stat(ProcPath(pid, "fd/" + std::to_string(static_cast<int>(fd))).c_str(), &st) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

// A NUL-terminated string from the child's memory.
std::string ReadChildString(pid_t pid, uint64_t address)
{
    std::string out;
    char chunk[256];
    // Reads 256-byte chunks until a NUL, a failed read or 4096 bytes; a 300-byte path takes two
    // reads, the second finding the NUL after 44 bytes.
    while (out.size() < 4096) {
        iovec local{chunk, sizeof chunk};
        iovec remote{reinterpret_cast<void*>(address + out.size()), sizeof chunk};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            break;
        const size_t len = ::strnlen(chunk, static_cast<size_t>(n));
        out.append(chunk, len);
        if (len < static_cast<size_t>(n))
            break;
    }
    return out;
}

// Whether the path a *at call names already exists, seen from the child's mount namespace.
bool ChildPathExists(pid_t pid, int64_t dirfd, uint64_t pathAddress)
{
    const std::string path = ReadChildString(pid, pathAddress);
    std::string where;
    // Resolving through the child's root, working folder or directory descriptor under /proc shows
    // the parent what the child would see; lstat counts a dangling symbolic link as existing, as
    // mkdir does.
    if (!path.empty() && path[0] == '/')
        where = ProcPath(pid, "root") + path;
    else if (static_cast<int>(dirfd) == AT_FDCWD)
        where = ProcPath(pid, "cwd/") + path;
    else
        where = ProcPath(pid, "fd/" + std::to_string(static_cast<int>(dirfd)) + "/") + path;
    struct stat st {};
    return ::lstat(where.c_str(), &st) == 0;
}

bool OpensForWriting(uint64_t flags)
{
    // O_RDONLY is 0, so O_RDONLY | O_CLOEXEC is not counted, while any O_CREAT is counted even
    // when the file exists.
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

bool ChangesFiles(pid_t pid, const __ptrace_syscall_info& info)
{
    const uint64_t* a = info.entry.args;
    switch (info.entry.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_ftruncate:
    case SYS_fallocate:
        return FdType(pid, a[0]) == S_IFREG;
    case SYS_fsync:
    case SYS_fdatasync: {
        const mode_t type = FdType(pid, a[0]);
        return type == S_IFREG || type == S_IFDIR;
    }
    case SYS_openat:
        return OpensForWriting(a[2]);
    case SYS_mkdirat:
        return !ChildPathExists(pid, static_cast<int64_t>(a[0]), a[1]);
    case SYS_truncate:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_linkat:
    case SYS_symlinkat:
        return true;
#ifdef SYS_open
    case SYS_open:
        return OpensForWriting(a[1]);
    case SYS_creat:
    case SYS_rename:
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_link:
    case SYS_symlink:
        return true;
    case SYS_mkdir:
        return !ChildPathExists(pid, AT_FDCWD, a[0]);
#endif
    default:
        return false;
    }
}

// Kills the child when the time is up, unless told that it is over.
class Watchdog {
public:
    Watchdog(pid_t pid, int timeoutMs)
        : thread_([this, pid, timeoutMs] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; })) {
                  fired_ = true;
                  ::kill(pid, SIGKILL);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }
    bool Fired()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_; // guards done_ and fired_
    std::condition_variable done_cv_;
    bool done_ = false;
    bool fired_ = false;
    // Declared last so the thread starts only after the mutex, condition variable and flags it
    // uses are built.
    std::thread thread_;
};

// Waits for the next state change of the child; false when it cannot be waited for.
bool WaitChild(pid_t pid, int& status)
{
    for (;;) {
        if (::waitpid(pid, &status, __WALL) == pid)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

bool StopForFileChangeKiller()
{
    // The SIGSTOP gives the parent a first stop to wait for before it sets options and starts
    // stepping.
    return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && ::raise(SIGSTOP) == 0;
}

FileChangeRun KillAtFileChange(pid_t pid, int n, int timeoutMs)
{
    FileChangeRun run;
    // Built before the first wait so the limit covers the whole run; on every return its
    // destructor stops and joins the thread.
    Watchdog watchdog(pid, timeoutMs);
    int status = 0;
    if (!WaitChild(pid, status)) {
        run.error = std::string("cannot wait for the child: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        return run;
    }
    // A child that ended without stopping was already reaped by that wait, so nothing is killed.
    if (!WIFSTOPPED(status)) {
        run.error = "the child ended before it stopped for tracing";
        return run;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int deliver = 0; // the SIGSTOP that handed the child over is not passed on
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 || !WaitChild(pid, status)) {
            run.error = std::string("tracing failed: ") + std::strerror(errno);
            ::kill(pid, SIGKILL);
            WaitChild(pid, status);
            return run;
        }
        if (WIFEXITED(status)) {
            run.exitStatus = WEXITSTATUS(status);
            return run;
        }
        if (WIFSIGNALED(status)) {
            run.error = watchdog.Fired() ? "timed out" : "killed by signal " + std::to_string(WTERMSIG(status));
            return run;
        }
        deliver = 0;
        // Any other stop carries a signal for the child, passed on with the next PTRACE_SYSCALL
        // and only once, since it is reset above.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        // Each call stops at entry and at exit; only entries are judged, so a call counts once.
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY ||
            !ChangesFiles(pid, info))
            continue;
        // With n = 3 the third counted entry kills; n of 0 or less never matches, so the child
        // runs to its end.
        if (++run.calls == n) {
            // Killed in the entry stop, the call never runs.
            ::kill(pid, SIGKILL);
            while (WaitChild(pid, status) && !WIFEXITED(status) && !WIFSIGNALED(status)) {
            }
            run.killed = true;
            return run;
        }
    }
}

} // namespace zarv::test
