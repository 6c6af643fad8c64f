/*
 * Starts a program and waits for it, optionally capturing its output. Without runAs it uses
 * posix_spawnp with the caller's identity and environment. With runAs it forks, and the child
 * resets descriptors and signals, takes the user's groups, ids and folder, then execs with an
 * environment built by PlanRunAs; a failing step reports its errno and number through a pipe. The
 * parent then polls the output pipes, a pidfd and a stop eventfd, handling a graceful stop
 * (SIGTERM, then SIGKILL after stopGrace) and a hard time limit, and builds the result from the
 * wait status.
 */
#include "platform/linux/ProcessLauncher.h"

#include "platform/linux/RunAsPlan.h"
#include "platform/linux/UniqueFd.h"

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// The environment the spawn path hands on unchanged; run-as starts build their own instead.
extern char** environ;

namespace zarv::platform {

namespace {

using Clock = std::chrono::steady_clock;
using linuxos::PlanRunAs;
using linuxos::RunAsPlan;
using linuxos::UniqueFd;

// The read end does not block: it is drained whenever poll says there is something.
bool MakeOutputPipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    // Only the read end turns non-blocking; the child keeps a blocking write end.
    if (!linuxos::MakePipe(readEnd, writeEnd))
        return false;
    ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
    return true;
}

// Owns the spawn attributes for one start and destroys them on every return path. In the child,
// every signal returns to its default action and none stays blocked.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Reads what is available; false at end of file or error.
bool Drain(int fd, std::string& into, std::size_t limit)
{
    // Once `into` reaches `limit`, further data is still read and dropped, so the pipe keeps
    // emptying and a chatty child never blocks on a full pipe.
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (into.size() < limit)
                into.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), limit - into.size()));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the non-blocking pipe is empty for now but still open, so the caller keeps
        // reading it later.
        if (n < 0 && errno == EAGAIN)
            return true;
        return false;
    }
}

// The result for a wait status of a program that ended by itself.
void SetEnd(ProcessResult& result, int status)
{
    // A killed program gets the shell convention 128 + signal: SIGTERM (15) gives 143. A status
    // that is neither exited nor signalled gives -1.
    if (WIFSIGNALED(status)) {
        result.end = ProcessResult::End::Signaled;
        result.signal = WTERMSIG(status);
        result.exitCode = 128 + result.signal;
    } else {
        result.end = ProcessResult::End::Exited;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

} // namespace

// The fixed PATH for run-as starts, used both to find the program and in its environment.
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";

// A bare name is looked up on kUserPath. "ls" tries /usr/local/bin/ls, /usr/bin/ls and then
// /bin/ls; after the last entry `at` passes the end and the loop stops. plan.argv points into
// `argv` and plan.envp into plan.env, so both must stay unchanged until the exec.
bool linuxos::PlanRunAs(const std::vector<std::string>& argv, const UserAccount& user, RunAsPlan& plan, std::string& problem)
{
    plan.program = argv[0];
    if (plan.program.find('/') == std::string::npos) {
        plan.program.clear();
        std::string path = kUserPath;
        for (std::size_t at = 0; at <= path.size();) {
            const std::size_t end = std::min(path.find(':', at), path.size());
            const std::string candidate = path.substr(at, end - at) + "/" + argv[0];
            if (::access(candidate.c_str(), X_OK) == 0) {
                plan.program = candidate;
                break;
            }
            at = end + 1;
        }
        if (plan.program.empty()) {
            problem = "cannot start " + argv[0] + ": not found on " + kUserPath;
            return false;
        }
    }
    struct stat st;
    // A missing home, or one that is not a folder, makes "/" both the working folder and HOME.
    const bool hasHome = ::stat(user.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    plan.workDir = hasHome ? user.home.string() : "/";
    plan.env = {"HOME=" + plan.workDir, "USER=" + user.name, "LOGNAME=" + user.name,
                "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell), std::string("PATH=") + kUserPath};
    for (const auto& a : argv)
        plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    for (auto& e : plan.env)
        plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.groups.assign(user.groups.begin(), user.groups.end());
    plan.uid = user.uid;
    plan.gid = user.gid;
    return true;
}

// Sends errno and the step number as one write of two ints, which the parent reads whole. Exit
// code 127 marks a child that never ran the program.
void linuxos::FailChildStep(int report, int step)
{
    const int e[2] = {errno, step};
    [[maybe_unused]] const ssize_t w = ::write(report, e, sizeof e);
    ::_exit(127);
}

void linuxos::ResetChildSignals()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Handlers inherited from the parent would point at code the exec replaces, so every signal
    // goes back to its default action.
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void linuxos::TakeIdentityAndExec(const RunAsPlan& plan, int report, int firstStep)
{
    // Raw calls: they change this (only) thread; the wrappers would signal threads that exist
    // only in the parent.
    if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0)
        linuxos::FailChildStep(report, firstStep);
    // Groups and gid must change while the process still has root's rights; after setuid it no
    // longer can.
    if (::syscall(SYS_setgid, plan.gid) != 0)
        linuxos::FailChildStep(report, firstStep + 1);
    if (::syscall(SYS_setuid, plan.uid) != 0)
        linuxos::FailChildStep(report, firstStep + 2);
    if (::chdir(plan.workDir.c_str()) != 0)
        linuxos::FailChildStep(report, firstStep + 3);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    // Reached only when execve fails; a successful exec never returns.
    linuxos::FailChildStep(report, firstStep + 4);
}

namespace {

// The child's side of a run-as start: standard descriptors, then the identity and the exec.
[[noreturn]] void BecomeUserAndExec(const RunAsPlan& plan, int out, int err, int report)
{
    // Step 1: stdin is always /dev/null. A missing output pipe sends stdout to /dev/null, and
    // stderr follows stdout when no separate error pipe was given.
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out < 0 ? devNull : out, 1) < 0 ||
        ::dup2(err < 0 ? (out < 0 ? devNull : out) : err, 2) < 0)
        linuxos::FailChildStep(report, 1);
    // Every other descriptor closes, the report pipe at exec (it is close-on-exec).
    if (report > 3)
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    // Steps 2 to 6 continue the numbering of the step-name table in Run: setgroups, setgid,
    // setuid, chdir and execve.
    linuxos::ResetChildSignals();
    linuxos::TakeIdentityAndExec(plan, report, 2);
}

} // namespace

ProcessResult CProcessLauncher::Run(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    // An empty argv or program name starts nothing and reports EINVAL.
    if (argv.empty() || argv[0].empty())
        return ProcessResult::NotStarted(EINVAL, "empty command line");
    // A stop already requested prevents the start altogether.
    const auto& control = options.control;
    if (control && control->StopRequested())
        return ProcessResult::NotStarted(ECANCELED, "not starting " + argv[0]);
    // A stop request writes here, so the wait below notices it at once.
    UniqueFd stopWake;
    if (control) {
        stopWake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stopWake.Valid())
            return ProcessResult::NotStarted(errno, "eventfd");
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    UniqueFd outRead, outWrite, errRead, errWrite;
    if (options.capture) {
        if (!MakeOutputPipe(outRead, outWrite))
            return ProcessResult::NotStarted(errno, "pipe");
        // With mergeStderr both streams share the stdout pipe, so no second pipe is made.
        if (!options.mergeStderr && !MakeOutputPipe(errRead, errWrite))
            return ProcessResult::NotStarted(errno, "pipe");
    }

    pid_t pid = 0;
    if (options.runAs) {
        RunAsPlan plan;
        std::string problem;
        if (!PlanRunAs(argv, *options.runAs, plan, problem))
            return ProcessResult::NotStarted(ENOENT, problem);
        UniqueFd reportRead, reportWrite;
        if (!linuxos::MakePipe(reportRead, reportWrite))
            return ProcessResult::NotStarted(errno, "pipe");
        pid = ::fork();
        if (pid < 0)
            return ProcessResult::NotStarted(errno, "cannot start " + argv[0]);
        if (pid == 0)
            BecomeUserAndExec(plan, outWrite.Get(), errWrite.Get(), reportWrite.Get());
        // The parent's copy of the write end must close, or the read below would never see end of
        // file after a successful exec.
        reportWrite.Reset();
        int report[2] = {0, 0};
        ssize_t got;
        while ((got = ::read(reportRead.Get(), report, sizeof report)) < 0 && errno == EINTR) {
        }
        // A full report arrives only from a failing child. A successful exec closes the
        // close-on-exec write end, and the read then returns 0.
        if (got == static_cast<ssize_t>(sizeof report)) {
            // The failed child has already exited with 127; reaping it here leaves no zombie
            // behind.
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            static const char* const steps[] = {"", "standard descriptors", "setgroups", "setgid", "setuid",
                                                "chdir", "execve"};
            // Any step number outside 1..6 falls back to the empty name.
            const int step = report[1] >= 1 && report[1] <= 6 ? report[1] : 0;
            return ProcessResult::NotStarted(report[0], "cannot start " + argv[0] + " as " + options.runAs->name +
                                                            ": " + steps[step]);
        }
    } else {
        SpawnSetup setup;
        // The spawned program never reads the caller's stdin.
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        if (options.capture) {
            posix_spawn_file_actions_adddup2(&setup.actions, outWrite.Get(), 1);
            posix_spawn_file_actions_adddup2(&setup.actions, options.mergeStderr ? outWrite.Get() : errWrite.Get(), 2);
        } else {
            posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
            // Without capture, stderr is made a copy of the /dev/null opened as stdout.
            posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
        }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors the caller opened without close-on-exec stay with the caller.
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
        const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
        if (rc != 0)
            return ProcessResult::NotStarted(rc, "cannot start " + argv[0]);
    }
    // The parent closes its write ends so the read ends reach end of file once the child and its
    // descendants close theirs.
    outWrite.Reset();
    errWrite.Reset();

    // The process's own descriptor (always close-on-exec) tells when it has ended, even while a
    // descendant of it still holds the pipe open.
    UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (control) {
        const int wakeFd = stopWake.Get();
        // The callback only bumps the eventfd; the loop below notices the stop request on its next
        // wake.
        control->Started(pid, [wakeFd] {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(wakeFd, &one, sizeof one);
        });
    }
    // The pid stays ours until waitpid has reaped it: signals below never reach a stranger.
    struct ControlEnd {
        // Declared after stopWake, so Ended runs before the eventfd is closed on every return from
        // here on.
        ProcessControl* control;
        ~ControlEnd()
        {
            if (control)
                control->Ended();
        }
    } controlEnd{control.get()};

    ProcessResult result;
    // A zero or negative timeLimit means no time limit.
    const bool limited = options.timeLimit.count() > 0;
    const auto deadline = Clock::now() + options.timeLimit;
    bool stopping = false;
    Clock::time_point killAt;
    bool outOpen = outRead.Valid(), errOpen = errRead.Valid(), exited = false;
    int status = 0;
    while (!exited) {
        int waitMs = -1;
        // Checked on every pass, so a stop requested at any point starts the SIGTERM grace period
        // once.
        if (control && !stopping && control->StopRequested()) {
            stopping = true;
            ::kill(pid, SIGTERM);
            killAt = Clock::now() + options.stopGrace;
        }
        // During a stop, the wait is capped by the time left until SIGKILL.
        if (stopping) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count();
            if (left <= 0) {
                // It had its chance to end by itself; what it wrote so far is kept.
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                if (outOpen)
                    Drain(outRead.Get(), result.output, options.outputLimit);
                if (errOpen)
                    Drain(errRead.Get(), result.errorOutput, options.outputLimit);
                SetEnd(result, status);
                return result;
            }
            waitMs = static_cast<int>(left);
        }
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                result.end = ProcessResult::End::TimedOut;
                result.exitCode = -1;
                result.signal = SIGKILL;
                result.problem = argv[0] + " did not end within " + std::to_string(options.timeLimit.count()) +
                                 " ms and was killed: " + std::generic_category().message(ETIMEDOUT);
                return result;
            }
            // With both a stop and a limit running, the sooner one bounds the wait.
            waitMs = waitMs < 0 ? static_cast<int>(left) : std::min(waitMs, static_cast<int>(left));
        }
        pollfd fds[4];
        nfds_t n = 0;
        // The eventfd is left out once stopping: it stays readable and would otherwise wake poll
        // at once on every pass.
        if (stopWake.Valid() && !stopping)
            fds[n++] = {stopWake.Get(), POLLIN, 0};
        if (outOpen)
            fds[n++] = {outRead.Get(), POLLIN, 0};
        if (errOpen)
            fds[n++] = {errRead.Get(), POLLIN, 0};
        // Without a pidfd nothing signals the child's end, so the loop looks every 20 ms at most.
        if (pidFd.Valid())
            fds[n++] = {pidFd.Get(), POLLIN, 0};
        else if (!outOpen && !errOpen)
            waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20); // no pidfd: look at the process now and then
        else if (waitMs < 0 || waitMs > 20)
            waitMs = 20;
        if (::poll(fds, n, waitMs) < 0 && errno != EINTR) {
            // Out of kernel memory for the moment: look again shortly; the time limit still holds.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (outOpen)
            outOpen = Drain(outRead.Get(), result.output, options.outputLimit);
        if (errOpen)
            errOpen = Drain(errRead.Get(), result.errorOutput, options.outputLimit);
        // WNOHANG only checks; the poll above did the waiting.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no child left to wait for, which also ends the loop.
        if (w == pid || (w < 0 && errno == ECHILD))
            exited = true;
    }
    // What the program wrote just before it ended is still in the pipe.
    if (outOpen)
        Drain(outRead.Get(), result.output, options.outputLimit);
    // A pipe still open after the exit can hold the last output, so one more non-blocking read
    // runs before the result is built.
    if (errOpen)
        Drain(errRead.Get(), result.errorOutput, options.outputLimit);
    // Reaching here means the program ended by itself, so its own status decides the result.
    SetEnd(result, status);
    return result;
}

} // namespace zarv::platform
