// The long-lived form of the launcher: programs started in a user's session (the tray), kept
// by pidfd, reaped by one thread as they end, and sent SIGTERM when their session ends.
#include "platform/linux/ProcessLauncher.h"

#include "platform/Log.h"
#include "platform/Machine.h"
#include "platform/linux/RunAsPlan.h"
#include "platform/linux/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#ifndef P_PIDFD
// Defined here for C library headers that lack it, so that waitid in Reap can wait on a pidfd.
#define P_PIDFD static_cast<idtype_t>(3)
#endif

namespace zarv::platform {

namespace {

using linuxos::RunAsPlan;
using linuxos::UniqueFd;

// How long a start may take until its exec (or failure) is known.
constexpr int kStartReplyLimitMs = 10000;

// A started program held by its pidfd, which stays open for the object's whole life, so Running
// and Terminate keep naming this process; ended_ is set on the reaper thread and read by callers
// on other threads, hence atomic.
class CStartedProcess : public IStartedProcess {
public:
    CStartedProcess(pid_t pid, UniqueFd pidFd) : pid_(pid), pidFd_(std::move(pidFd)) {}
    uint32_t Pid() const override { return static_cast<uint32_t>(pid_); }
    bool Running() override
    {
        if (ended_)
            return false;
        // Once the reaper has collected the program, ended_ answers without a poll; before that, a
        // zero-timeout poll on the pidfd tells whether it has exited even though it is not yet
        // reaped.
        pollfd p{pidFd_.Get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0; // readable once it has ended
    }
    bool Terminate() override
    {
        // Only a running program is signalled, so false means it had already ended or the signal
        // could not be sent; sending through the pidfd rather than the pid keeps the signal from
        // reaching a reused pid.
        if (!Running())
            return false;
        return ::syscall(SYS_pidfd_send_signal, pidFd_.Get(), SIGTERM, nullptr, 0) == 0;
    }
    // The reaper's side: collects the exit status, once.
    void Reap()
    {
        siginfo_t info{};
        // WNOHANG returns at once, and si_pid stays 0 while the child has not changed state, so
        // ended_ stays false and the reaper keeps watching; ECHILD means there is nothing left to
        // wait for, which also counts as ended.
        if (::waitid(P_PIDFD, static_cast<id_t>(pidFd_.Get()), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0)
            ended_ = true;
        else if (errno == ECHILD)
            ended_ = true;
    }
    bool Ended() const { return ended_; }
    int PidFd() const { return pidFd_.Get(); }

private:
    const pid_t pid_;
    const UniqueFd pidFd_;
    std::atomic<bool> ended_{false};
};

// The environment a program in the session gets beyond the run-as one, from what exists.
void AddSessionEnvironment(const SessionProgramOptions& options, std::vector<std::string>& env)
{
    struct stat st;
    if (!options.display.empty())
        env.push_back("DISPLAY=" + options.display);
    const std::filesystem::path xauth = options.user.home / ".Xauthority";
    // XAUTHORITY is added only with a display, and only when the file in the user's home is a
    // regular file owned by that user; stat follows a symlink there, unlike the lstat checks
    // below.
    if (!options.display.empty() && ::stat(xauth.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == options.user.uid)
        env.push_back("XAUTHORITY=" + xauth.string());
    const std::filesystem::path runtime = MachineRoot() / "run" / "user" / std::to_string(options.user.uid);
    // lstat does not follow links, so the runtime folder is named only when it is itself a
    // directory owned by the user, and the bus socket is looked for only inside it.
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == options.user.uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        const std::filesystem::path bus = runtime / "bus";
        if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string());
    }
    // Passed on from this process's own environment when set and non-empty.
    if (const char* root = std::getenv("OSN_ZARV_ROOT"); root && *root)
        env.push_back(std::string("OSN_ZARV_ROOT=") + root);
}

// The child's side: a session of its own, clean signals, /dev/null for stdio, no inherited
// descriptor, then the identity and the exec (plain system calls only).
[[noreturn]] void BecomeSessionProgram(const RunAsPlan& plan, int report)
{
    // Each failing step is sent on `report` with its number (1 here, 2 for the standard
    // descriptors), which the parent turns into a step name.
    if (::setsid() < 0)
        linuxos::FailChildStep(report, 1);
    linuxos::ResetChildSignals();
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0)
        linuxos::FailChildStep(report, 2);
    // Every descriptor above 2 except `report` is closed: for report 7 that is 3..6 and then 8
    // upward; when report is 3 the first range would be empty, so it is skipped.
    if (report > 3)
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    linuxos::TakeIdentityAndExec(plan, report, 3);
}

} // namespace

struct CProcessLauncher::SessionPrograms {
    // EnsureReaper runs with this lock held by StartInSession, and Reap takes it after each wait.
    std::mutex lock; // guards programs, epoll and reaper
    // A multimap, because one session may hold several programs; the key is the session given at
    // start.
    std::multimap<uint32_t, std::shared_ptr<CStartedProcess>> programs; // by session
    UniqueFd epoll;
    UniqueFd wake; // eventfd: the reaper ends
    std::thread reaper;

    // Started with the first program; false when the kernel gives no epoll or eventfd.
    bool EnsureReaper()
    {
        // Once the thread runs, later calls return true at once; a failure leaves no thread, so
        // the next start tries again.
        if (reaper.joinable())
            return true;
        epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
        wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!epoll.Valid() || !wake.Valid())
            return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake.Get();
        if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0)
            return false;
        // The thread uses this struct, so it must be joined before the struct goes, which the
        // launcher's destructor does.
        reaper = std::thread([this] { Reap(); });
        return true;
    }

    void Reap()
    {
        for (;;) {
            epoll_event events[16];
            // Waits without a timeout; an interrupted wait gives n < 0 with EINTR, which skips the
            // loop below and waits again, while any other error ends the thread.
            const int n = ::epoll_wait(epoll.Get(), events, 16, -1);
            if (n < 0 && errno != EINTR)
                return;
            // The lock is taken only after the wait, so starts and EndSessionPrograms are not held
            // up while the reaper sleeps.
            std::lock_guard<std::mutex> guard(lock);
            for (int i = 0; i < n; ++i) {
                // A write to the eventfd ends the thread, even if other events came in the same
                // batch.
                if (events[i].data.fd == wake.Get())
                    return;
                // Each ready pidfd is matched by scanning all programs; an ended one is taken off
                // epoll before it is erased, because its pidfd stays open in the shared object and
                // would otherwise keep reporting ready, and callers still holding it then see it
                // as ended.
                for (auto it = programs.begin(); it != programs.end();) {
                    if (it->second->PidFd() == events[i].data.fd) {
                        it->second->Reap();
                        if (it->second->Ended()) {
                            ::epoll_ctl(epoll.Get(), EPOLL_CTL_DEL, it->second->PidFd(), nullptr);
                            it = programs.erase(it);
                            continue;
                        }
                    }
                    ++it;
                }
            }
        }
    }
};

// The table is created with the launcher; the reaper thread only with the first StartInSession.
CProcessLauncher::CProcessLauncher() : sessionPrograms_(std::make_unique<SessionPrograms>()) {}

CProcessLauncher::~CProcessLauncher()
{
    SessionPrograms& s = *sessionPrograms_;
    // Programs still running are not signalled here; only the reaper is ended, by one write to the
    // eventfd, and then joined.
    if (s.reaper.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(s.wake.Get(), &one, sizeof one);
        s.reaper.join();
    }
}

std::shared_ptr<IStartedProcess> CProcessLauncher::StartInSession(const std::vector<std::string>& argv,
                                                                  const SessionProgramOptions& options,
                                                                  std::string& problem)
{
    // A relative name is refused before anything is planned or forked.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        problem = "a program in a session is started by its full path";
        return nullptr;
    }
    RunAsPlan plan;
    if (!linuxos::PlanRunAs(argv, options.user, plan, problem))
        return nullptr;
    AddSessionEnvironment(options, plan.env);
    // envp is rebuilt after AddSessionEnvironment because growing plan.env may move its strings
    // and leave earlier data() pointers stale; the final nullptr ends the array for exec.
    plan.envp.clear();
    for (auto& e : plan.env)
        plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);

    SessionPrograms& s = *sessionPrograms_;
    // The lock is held through fork, the wait for the child's report (up to kStartReplyLimitMs)
    // and the epoll registration, so the reaper and EndSessionPrograms wait for a start to finish,
    // and an exit seen on the new pidfd is handled only once the program is in the table.
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.EnsureReaper()) {
        problem = "cannot watch programs: " + std::system_category().message(errno);
        return nullptr;
    }
    UniqueFd reportRead, reportWrite;
    if (!linuxos::MakePipe(reportRead, reportWrite)) {
        problem = "pipe: " + std::system_category().message(errno);
        return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        problem = "cannot start " + argv[0] + ": " + std::system_category().message(errno);
        return nullptr;
    }
    // BecomeSessionProgram never returns, so only the parent goes on past this line.
    if (pid == 0)
        BecomeSessionProgram(plan, reportWrite.Get());
    // The parent's copy of the write end is closed, so that the read end can reach end of file
    // once the child's copy is gone.
    reportWrite.Reset();
    // Our child and not yet waited for, so the pid still names it.
    UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto reapNow = [pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    // The child writes two ints, an error number then a step; a full read of both means a step
    // failed, while readiness with anything less, such as end of file, is taken as a started
    // program.
    int report[2] = {0, 0};
    ssize_t got = -1;
    pollfd p{reportRead.Get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, kStartReplyLimitMs)) < 0 && errno == EINTR) {
    }
    if (ready > 0) {
        while ((got = ::read(reportRead.Get(), report, sizeof report)) < 0 && errno == EINTR) {
        }
    }
    // A timeout (0) or a failed poll ends the child with SIGKILL and waits for it, so no zombie is
    // left behind.
    if (ready <= 0) {
        ::kill(pid, SIGKILL);
        reapNow();
        problem = "cannot start " + argv[0] + ": no exec within " + std::to_string(kStartReplyLimitMs) + " ms";
        return nullptr;
    }
    if (got == static_cast<ssize_t>(sizeof report)) {
        reapNow();
        static const char* const steps[] = {"", "setsid", "standard descriptors", "setgroups", "setgid", "setuid",
                                            "chdir", "execve"};
        // Step numbers outside 1..7 fall back to index 0, the empty name.
        const int step = report[1] >= 1 && report[1] <= 7 ? report[1] : 0;
        problem = "cannot start " + argv[0] + " as " + options.user.name + ": " + steps[step] + ": " +
                  std::system_category().message(report[0]);
        return nullptr;
    }
    // The pidfd is checked only now, so a failure the child reported is named first; without a
    // pidfd the program could not be watched or reaped, so it is killed.
    if (!pidFd.Valid()) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        reapNow();
        problem = "cannot hold " + argv[0] + ": pidfd_open: " + std::system_category().message(e);
        return nullptr;
    }
    auto started = std::make_shared<CStartedProcess>(pid, std::move(pidFd));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = started->PidFd();
    // A program that cannot be added to epoll would never be reaped, so it is killed and waited
    // for here.
    if (::epoll_ctl(s.epoll.Get(), EPOLL_CTL_ADD, started->PidFd(), &ev) != 0) {
        ::kill(pid, SIGKILL);
        reapNow();
        problem = "cannot watch " + argv[0] + ": " + std::system_category().message(errno);
        return nullptr;
    }
    // Filed under the caller's session, for EndSessionPrograms to find.
    s.programs.emplace(options.session, started);
    return started;
}

void CProcessLauncher::EndSessionPrograms(uint32_t session)
{
    SessionPrograms& s = *sessionPrograms_;
    std::lock_guard<std::mutex> guard(s.lock);
    // Only SIGTERM is sent: the entries stay until the reaper sees each program exit, and
    // Terminate skips one that has already ended.
    const auto range = s.programs.equal_range(session);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->Terminate())
            ZLOG(info) << "Ended program " << it->second->Pid() << " of session " << session;
    }
}

} // namespace zarv::platform
