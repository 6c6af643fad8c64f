#include "platform/linux/DetachedProcess.h"

#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zarv::platform::linuxos {

namespace {

// Messages on the status pipe: a tag and a number, small enough to be written atomically.
constexpr int kTagPid = 'P';
constexpr int kTagSupervisor = 'S';
constexpr int kTagError = 'E';
constexpr int kStatusFd = 3;
constexpr int kSpawnReplyLimitMs = 10000;

// Everything below runs between fork and exec or in the supervisor of a possibly threaded
// parent: only async-signal-safe calls, no allocation.

void SendMessage(int fd, int tag, int value)
{
    const int msg[2] = {tag, value};
    ssize_t n;
    do {
        n = ::write(fd, msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
}

char* AppendNumber(char* p, long long v)
{
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative)
        *p++ = '-';
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

char* AppendText(char* p, const char* s)
{
    while (*s)
        *p++ = *s++;
    return p;
}

void WriteExitRecord(const char* path, const char* tmpPath, pid_t pid, int status)
{
    char buf[96];
    char* p = AppendNumber(buf, pid);
    if (WIFSIGNALED(status)) {
        p = AppendText(p, " signaled ");
        p = AppendNumber(p, WTERMSIG(status));
    } else {
        p = AppendText(p, " exited ");
        p = AppendNumber(p, WEXITSTATUS(status));
    }
    *p++ = '\n';
    const int fd = ::open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t len = p - buf;
    const bool ok = ::write(fd, buf, static_cast<size_t>(len)) == len && ::fsync(fd) == 0;
    ::close(fd);
    if (ok)
        ::rename(tmpPath, path);
    else
        ::unlink(tmpPath);
}

// Makes `fd` also descriptor `target`, kept across exec. dup2 onto itself would leave the
// close-on-exec flag set, so that case clears it instead.
void PutOn(int fd, int target)
{
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

[[noreturn]] void RunSupervised(char* const* args, char* const* env, const char* outputPath, const char* exitPath, const char* exitTmpPath,
                                int statusFd)
{
    // First child: leave the caller's session and descriptors behind.
    ::setsid();
    // Close-on-exec like every descriptor; their copies on 0, 1 and 2 are what the program keeps.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(outputPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
        out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) {
        SendMessage(statusFd, kTagError, errno);
        ::_exit(1);
    }
    PutOn(in, 0);
    PutOn(out, 1);
    PutOn(out, 2);
    if (statusFd != kStatusFd)
        ::dup3(statusFd, kStatusFd, O_CLOEXEC);
    CloseDescriptorsFrom(kStatusFd + 1);

    const pid_t supervisor = ::fork();
    if (supervisor != 0) {
        if (supervisor < 0)
            SendMessage(kStatusFd, kTagError, errno);
        ::_exit(0); // the caller reaps this one at once; the supervisor is adopted by init
    }

    // The program reports a failed exec on a pipe of its own, so that the supervisor knows the
    // outcome before it answers: a failed start must leave nothing running that still writes
    // into the service's folder after the caller has been told.
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        SendMessage(kStatusFd, kTagError, errno);
        ::_exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(execPipe[0]);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);
        ::execve(args[0], args, env);
        const int execError = errno;
        ssize_t w;
        do {
            w = ::write(execPipe[1], &execError, sizeof execError);
        } while (w < 0 && errno == EINTR);
        ::_exit(127);
    }
    if (child < 0) {
        SendMessage(kStatusFd, kTagError, errno);
        ::_exit(1);
    }
    ::close(execPipe[1]);
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(execPipe[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        SendMessage(kStatusFd, kTagError, execError);
        ::_exit(0);
    }
    SendMessage(kStatusFd, kTagSupervisor, ::getpid());
    SendMessage(kStatusFd, kTagPid, child);
    ::close(kStatusFd);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            ::_exit(1);
    }
    WriteExitRecord(exitPath, exitTmpPath, child, status);
    ::_exit(0);
}

} // namespace

void CloseDescriptorsFrom(int first)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 ? limit : 65536); ++fd)
        ::close(static_cast<int>(fd));
}

int SpawnDetached(const std::vector<std::string>& argv, const std::string& outputPath,
                  const std::string& exitRecordPath, pid_t& pid, pid_t& supervisorPid,
                  const std::vector<std::string>& extraEnv)
{
    if (argv.empty())
        return EINVAL;
    // Prepared before fork: the children must not allocate.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extraEnv)
            replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(*e);
    }
    for (const auto& x : extraEnv)
        env.push_back(const_cast<char*>(x.c_str()));
    env.push_back(nullptr);
    const std::string exitTmp = exitRecordPath + ".tmp";

    UniqueFd statusRead, statusWrite;
    if (!MakePipe(statusRead, statusWrite))
        return errno;
    const pid_t first = ::fork();
    if (first < 0)
        return errno;
    if (first == 0) {
        ::close(statusRead.Get());
        RunSupervised(args.data(), env.data(), outputPath.c_str(), exitRecordPath.c_str(), exitTmp.c_str(), statusWrite.Get());
    }
    statusWrite.Reset();
    int st = 0;
    while (::waitpid(first, &st, 0) < 0 && errno == EINTR) {
    }

    // Read until every writer has closed: the supervisor after sending the pid, the program at
    // its exec. An exec failure arrives as an error message before that.
    int result = 0;
    pid = 0;
    supervisorPid = 0;
    bool gotPid = false;
    pollfd pfd{statusRead.Get(), POLLIN, 0};
    for (;;) {
        const int pr = ::poll(&pfd, 1, kSpawnReplyLimitMs);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0) {
            if (!gotPid)
                result = ETIMEDOUT;
            break;
        }
        int msg[2];
        const ssize_t n = ::read(statusRead.Get(), msg, sizeof msg);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof msg))
            break; // end of file (or a torn message, which cannot happen below PIPE_BUF)
        if (msg[0] == kTagPid) {
            pid = msg[1];
            gotPid = true;
        } else if (msg[0] == kTagSupervisor) {
            supervisorPid = msg[1];
        } else if (msg[0] == kTagError && result == 0) {
            result = msg[1] != 0 ? msg[1] : EIO;
        }
    }
    if (result == 0 && !gotPid)
        result = ECHILD;
    return result;
}

} // namespace zarv::platform::linuxos
