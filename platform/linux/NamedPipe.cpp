/*
 * Emulates Windows named pipes over Unix seqpacket sockets: a "\\.\pipe\name" path maps to a
 * socket file under the machine root's run folder, and every result is a Windows error code. An
 * end is either a server (Create, then Connect, which accepts one admitted client and closes the
 * listener) or a client (Open, which retries while the pipe is busy); both then exchange whole
 * messages with Read and Write. Every wait also polls an eventfd, so SetStop or Close wakes
 * blocked calls. Close takes fdLock exclusively, so no descriptor closes under a running
 * operation, and unlinks only the socket this end bound.
 */
#include "platform/NamedPipe.h"

#include "platform/Log.h"
#include "platform/Machine.h"
#include "platform/WinError.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/WaitClock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarv::platform {

namespace {

using linuxos::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";

// One folder on the way to the sockets: made with mode 0755 when missing; an existing one must
// be a real folder of root or of this process's user that nobody else may write, or a user
// could swap the sockets of the service underneath it.
uint32_t EnsureFolder(const std::filesystem::path& dir)
{
    if (::mkdir(dir.c_str(), 0755) == 0)
        ::chmod(dir.c_str(), 0755); // whatever the umask took away
    else if (errno != EEXIST)
        return WinErrorFromErrno(errno);
    struct stat st;
    // lstat rather than stat, so a symlink put in place of the folder is judged itself and fails
    // the folder test instead of being followed.
    if (::lstat(dir.c_str(), &st) != 0)
        return WinErrorFromErrno(errno);
    const bool ours = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!S_ISDIR(st.st_mode) || !ours || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ZLOG(warning) << "Pipe folder " << dir.string() << " refused: not a folder only its owner (uid "
                      << st.st_uid << ") may change";
        return kErrorAccessDenied;
    }
    return kErrorSuccess;
}

// Copies the path with its closing NUL into sun_path; false for an empty path or one that leaves
// no room for the NUL.
bool FillAddress(const std::filesystem::path& socketPath, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = socketPath.string();
    if (s.empty() || s.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// SO_PEERCRED gives the credentials the peer had when the connection was made; Connect and Open
// both judge the other end by this uid.
bool PeerUid(int fd, uint32_t& uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    uid = cred.uid;
    return true;
}

} // namespace

std::filesystem::path PipeFolder()
{
    return MachineRoot() / "run" / "zarv-platform" / "pipe";
}

std::filesystem::path PipeSocketPath(const std::string& pipePath)
{
    // Example: "\\.\pipe\zarv" maps to <root>/run/zarv-platform/pipe/zarv. Names that are empty,
    // dots, or hold a slash, backslash or NUL give an empty path, which Create and Open report as
    // an invalid name.
    const std::string prefix = kPipePrefix;
    if (pipePath.compare(0, prefix.size(), prefix) != 0)
        return {};
    const std::string name = pipePath.substr(prefix.size());
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return {};
    const std::filesystem::path socket = PipeFolder() / name;
    // The same limit FillAddress applies, checked here so an overlong name is refused as soon as
    // the end is made.
    if (socket.string().size() >= sizeof(sockaddr_un{}.sun_path))
        return {};
    return socket;
}

std::string ErrorText(uint32_t code)
{
    // Texts of the Windows system messages for the codes this module returns; any other code gets
    // a generic text with its number.
    switch (code) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBrokenPipe: return "The pipe has been ended.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorFilenameExcedRange: return "The filename or extension is too long.";
    case kErrorPipeBusy: return "All pipe instances are busy.";
    case kErrorNoData: return "The pipe is being closed.";
    case kErrorPipeNotConnected: return "No process is on the other end of the pipe.";
    case kErrorMoreData: return "More data is available.";
    case kErrorOperationAborted: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    default: return "Error " + std::to_string(code) + ".";
    }
}

struct CNamedPipeEnd::Impl {
    std::string path;
    std::filesystem::path socketPath;
    std::shared_ptr<IWaitClock> clock;
    UniqueFd stop; // eventfd; readable once the stop event is set
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> writeLimitMs{kPipeWriteLimitMs};
    // Operations hold it shared while they use a descriptor; Close takes it exclusive, so no
    // descriptor is closed (and its number reused) under a running read or write.
    std::shared_mutex fdLock;
    std::atomic<int> conn{-1}; // the connection, owned here; set once by Connect or Open
    UniqueFd listener;          // server only; touched by Create, Connect and Close
    // An extra uid that Connect admits besides root and this process's user; empty when only those
    // two may connect.
    std::optional<uint32_t> admitted;
    // Whether Create bound a socket file, and that file's device and inode, so Close can tell it
    // from one another session made later at the same path.
    bool bound = false;
    dev_t boundDev = 0;
    ino_t boundIno = 0;

    // 1 ready, 0 time limit reached, -1 stop event set. timeoutMs < 0 waits without a limit.
    int Wait(int fd, short events, int timeoutMs)
    {
        // The time left is recomputed on each pass, so interrupted polls do not stretch the wait.
        // Example: timeoutMs 500 with a poll interrupted after 200 ms polls again for about 300.
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            if (stopped)
                return -1;
            int left = -1;
            if (timeoutMs >= 0) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (ms <= 0)
                    return 0;
                left = static_cast<int>(ms);
            }
            pollfd fds[2] = {{stop.Get(), POLLIN, 0}, {fd, events, 0}};
            const int n = ::poll(fds, 2, left);
            // EINTR and ENOMEM are retried as passing conditions; any other poll failure ends the
            // wait as a stop would.
            if (n < 0 && errno != EINTR && errno != ENOMEM)
                return -1;
            if (n <= 0)
                continue;
            // The stop event is checked first, so a set stop wins even when the descriptor is
            // ready too.
            if (fds[0].revents != 0)
                return -1;
            if (fds[1].revents != 0)
                return 1; // readiness, or an error the next call reports
        }
    }

    bool Admitted(uint32_t uid) const
    {
        return uid == 0 || uid == ::geteuid() || (admitted && *admitted == uid);
    }

    void TakeConnection(int fd)
    {
        // The exchange swaps conn in one step for concurrent readers; the old descriptor is closed
        // only once it is no longer visible. Close passes -1.
        const int old = conn.exchange(fd);
        if (old >= 0)
            ::close(old);
    }
};

CNamedPipeEnd::CNamedPipeEnd(std::string pipePath, std::shared_ptr<IWaitClock> clock) : impl_(std::make_unique<Impl>())
{
    impl_->path = std::move(pipePath);
    impl_->socketPath = PipeSocketPath(impl_->path);
    impl_->clock = clock ? std::move(clock) : std::make_shared<CSteadyWaitClock>();
    // Nonblocking, so SetStop's write never blocks; the counter stays non-zero, so every later
    // poll sees it readable.
    impl_->stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->stop.Valid())
        impl_->stopped = true; // without its stop event an endpoint could wait forever: refuse all
}

CNamedPipeEnd::~CNamedPipeEnd()
{
    Close();
}

const std::string& CNamedPipeEnd::Path() const
{
    return impl_->path;
}

void CNamedPipeEnd::SetWriteLimitMs(uint32_t ms)
{
    impl_->writeLimitMs = ms;
}

void CNamedPipeEnd::SetStop()
{
    impl_->stopped = true;
    if (impl_->stop.Valid()) {
        const uint64_t one = 1;
        // The write wakes polls already blocked; stopped, set first, is seen by every later check,
        // so the result is ignored.
        [[maybe_unused]] const ssize_t w = ::write(impl_->stop.Get(), &one, sizeof one);
    }
}

bool CNamedPipeEnd::Stopped() const
{
    return impl_->stopped;
}

uint32_t CNamedPipeEnd::Create(std::optional<uint32_t> admittedUid)
{
    Impl& d = *impl_;
    // Exclusive, like Close, so listener and bound state do not change under a running Connect,
    // Read or Write.
    std::unique_lock<std::shared_mutex> guard(d.fdLock);
    if (d.stopped)
        return kErrorOperationAborted;
    sockaddr_un addr;
    if (d.socketPath.empty() || !FillAddress(d.socketPath, addr))
        return kErrorInvalidName;
    const std::filesystem::path run = MachineRoot() / "run";
    // Checked level by level from the top, so no folder on the way can belong to another user or
    // be writable by one.
    for (const auto& dir : {run, run / "zarv-platform", PipeFolder()}) {
        if (const uint32_t e = EnsureFolder(dir))
            return e;
    }
    struct stat st;
    if (::lstat(d.socketPath.c_str(), &st) == 0) {
        // A socket left by a session that ended, or by a crashed service.
        if (S_ISDIR(st.st_mode))
            return kErrorAccessDenied;
        if (::unlink(d.socketPath.c_str()) != 0)
            return WinErrorFromErrno(errno);
    }
    // SOCK_SEQPACKET keeps message boundaries, as a message-mode pipe does; nonblocking so every
    // wait goes through Wait and its stop event.
    UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid())
        return WinErrorFromErrno(errno);
    if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return WinErrorFromErrno(errno);
    // Nobody can connect before listen, so the socket is closed to others before it opens.
    const uid_t owner = admittedUid ? static_cast<uid_t>(*admittedUid) : ::geteuid();
    // Mode 0600 and the admitted user as owner leave connecting to that user and root; the lstat
    // records the file identity that Close compares later.
    if (::chmod(d.socketPath.c_str(), 0600) != 0 || ::lchown(d.socketPath.c_str(), owner, static_cast<gid_t>(-1)) != 0 ||
        ::lstat(d.socketPath.c_str(), &st) != 0) {
        const int e = errno;
        ::unlink(d.socketPath.c_str());
        return WinErrorFromErrno(e);
    }
    // Open treats a refused or full connect as a busy pipe and retries.
    if (::listen(s.Get(), 1) != 0) {
        const int e = errno;
        ::unlink(d.socketPath.c_str());
        return WinErrorFromErrno(e);
    }
    d.bound = true;
    d.boundDev = st.st_dev;
    d.boundIno = st.st_ino;
    d.admitted = admittedUid;
    d.listener = std::move(s);
    return kErrorSuccess;
}

uint32_t CNamedPipeEnd::Connect()
{
    Impl& d = *impl_;
    std::shared_lock<std::shared_mutex> guard(d.fdLock);
    // Connect holds the lock shared, yet Close can still proceed because its SetStop wakes the
    // Wait below first.
    if (d.conn >= 0)
        return kErrorSuccess; // a client is already connected
    if (!d.listener.Valid())
        return d.stopped ? kErrorOperationAborted : kErrorPipeNotConnected;
    for (;;) {
        const int ready = d.Wait(d.listener.Get(), POLLIN, -1);
        if (ready < 0)
            return kErrorOperationAborted;
        // Errors that only mean a signal came or the pending client went away are retried.
        UniqueFd c(::accept4(d.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c.Valid()) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                continue;
            return WinErrorFromErrno(errno);
        }
        uint32_t uid = 0;
        // A refused client is closed when c goes out of scope, and the loop waits for the next
        // one.
        if (!PeerUid(c.Get(), uid) || !d.Admitted(uid)) {
            ZLOG(warning) << "Pipe " << d.path << " refused a client of uid " << uid;
            continue;
        }
        d.TakeConnection(c.Release());
        // After the first admitted client the listener is closed, so later clients are refused and
        // see the pipe as busy until another Create.
        d.listener.Reset();
        return kErrorSuccess;
    }
}

uint32_t CNamedPipeEnd::Open(uint32_t busyWaitMs)
{
    Impl& d = *impl_;
    std::shared_lock<std::shared_mutex> guard(d.fdLock);
    sockaddr_un addr;
    if (d.socketPath.empty() || !FillAddress(d.socketPath, addr))
        return kErrorInvalidName;
    // The busy wait is measured on the injected clock, so its retries follow that clock.
    const uint64_t start = d.clock->NowMs();
    for (;;) {
        if (d.stopped)
            return kErrorOperationAborted;
        UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!s.Valid())
            return WinErrorFromErrno(errno);
        if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            uint32_t uid = 0;
            // The client checks the server too: only a server running as root or as this process's
            // user is accepted.
            if (!PeerUid(s.Get(), uid) || (uid != 0 && uid != ::geteuid())) {
                ZLOG(warning) << "Pipe " << d.path << " is served by uid " << uid << ", neither root nor this user";
                return kErrorAccessDenied;
            }
            d.TakeConnection(s.Release());
            return kErrorSuccess;
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        // No listener (connected or closed) or a full queue: the only instance is busy.
        if (e != ECONNREFUSED && e != EAGAIN)
            return WinErrorFromErrno(e);
        const uint64_t waited = d.clock->NowMs() - start;
        if (waited >= busyWaitMs)
            return kErrorPipeBusy;
        // Sleeps in steps of at most 100 ms, never past the limit. Example: busyWaitMs 250 sleeps
        // 100, 100, then 50, then returns kErrorPipeBusy.
        d.clock->SleepMs(static_cast<uint32_t>(std::min<uint64_t>(100, busyWaitMs - waited)));
    }
}

uint32_t CNamedPipeEnd::Read(void* buffer, uint32_t size, uint32_t& got)
{
    Impl& d = *impl_;
    got = 0;
    std::shared_lock<std::shared_mutex> guard(d.fdLock);
    // The descriptor is read under the shared lock, so it stays open until this call returns.
    const int fd = d.conn;
    if (d.stopped)
        return kErrorOperationAborted;
    if (fd < 0)
        return kErrorPipeNotConnected;
    for (;;) {
        iovec iov{buffer, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<uint32_t>(n);
            // With MSG_TRUNC the buffer was too small: got holds the bytes that fit and the call
            // reports more data.
            return (msg.msg_flags & MSG_TRUNC) != 0 ? kErrorMoreData : kErrorSuccess;
        }
        if (n == 0)
            return kErrorBrokenPipe;
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET || errno == EPIPE)
            return kErrorBrokenPipe;
        if (errno != EAGAIN)
            return WinErrorFromErrno(errno);
        // Reads wait without a time limit; only the stop event ends the wait early.
        if (d.Wait(fd, POLLIN, -1) < 0)
            return kErrorOperationAborted;
    }
}

uint32_t CNamedPipeEnd::Write(const void* buffer, uint32_t size)
{
    Impl& d = *impl_;
    std::shared_lock<std::shared_mutex> guard(d.fdLock);
    const int fd = d.conn;
    if (d.stopped)
        return kErrorOperationAborted;
    if (fd < 0)
        return kErrorPipeNotConnected;
    // One deadline for the whole call, so all the waits below together stay within the write
    // limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(d.writeLimitMs.load());
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE in the process.
        const ssize_t n = ::send(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size))
            return kErrorSuccess;
        if (n >= 0)
            return kErrorIoDevice; // a message goes whole or not at all
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
            return kErrorNoData;
        if (errno == EMSGSIZE)
            return kErrorInvalidParameter;
        // EAGAIN and ENOBUFS mean the receiving side has no room yet; wait for room until the
        // deadline.
        if (errno != EAGAIN && errno != ENOBUFS)
            return WinErrorFromErrno(errno);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return kErrorTimeout;
        const int ready = d.Wait(fd, POLLOUT, static_cast<int>(left));
        if (ready < 0)
            return kErrorOperationAborted;
        if (ready == 0)
            return kErrorTimeout;
    }
}

void CNamedPipeEnd::Close()
{
    Impl& d = *impl_;
    // SetStop comes before the lock: it wakes any Read, Write or Connect blocked in Wait, so they
    // drop their shared locks and the exclusive lock below can be taken.
    SetStop();
    std::unique_lock<std::shared_mutex> guard(d.fdLock);
    d.TakeConnection(-1);
    d.listener.Reset();
    if (d.bound) {
        // Only the socket this end made: a later session of the same pipe may have made its own.
        struct stat st;
        // Device and inode must both match the bound file; otherwise the file at that path is left
        // in place.
        if (::lstat(d.socketPath.c_str(), &st) == 0 && st.st_dev == d.boundDev && st.st_ino == d.boundIno)
            ::unlink(d.socketPath.c_str());
        d.bound = false;
    }
}

} // namespace zarv::platform
