/*
 * Test helpers around Linux namespaces. A NamespaceHolder forks a child that unshares the
 * requested namespaces, brings lo up, runs setup, reports READY over one pipe and then blocks on a
 * control pipe. Closing the parent's end makes the child run teardown and exit, and End reaps it.
 * Run forks further children that join the holder's net and mount namespaces and report through a
 * pipe ending in DONE. The control write ends sit in a global table so that each fork can close
 * other holders' ends.
 */
#include "testbed/Namespaces.h"

#include "platform/linux/ProcessLauncher.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::testbed {

using zarv::platform::linuxos::MakePipe;
using zarv::platform::linuxos::UniqueFd;

namespace {

// The control pipes' write ends of this process's live holders. A holder forked later must not
// keep one open, or that holder would never see its end; a fixed table of atomics can be read
// between fork and exec.
constexpr size_t kMaxHolders = 64;
// Each slot holds a descriptor plus one, so 0 marks a free slot even though descriptor 0 is valid.
std::atomic<int> gControlFds[kMaxHolders];

void RememberControl(int fd)
{
    for (auto& slot : gControlFds) {
        int empty = 0;
        if (slot.compare_exchange_strong(empty, fd + 1))
            return;
    }
}

void ForgetControl(int fd)
{
    for (auto& slot : gControlFds) {
        int mine = fd + 1;
        if (slot.compare_exchange_strong(mine, 0))
            return;
    }
}

// In a child just forked: closes the parent's control pipes and forgets them, since the child
// owns no holder yet and those numbers may soon name descriptors of its own.
void CloseOtherHolders()
{
    for (auto& slot : gControlFds)
        if (const int v = slot.exchange(0); v > 0)
            ::close(v - 1);
}

} // namespace

void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. Any other error or a zero-byte write ends the loop
        // silently, leaving the text partly written.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string ReadUntil(int fd, const std::string& needle, int timeoutMs)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[1024];
    // With an empty needle it reads until timeout or end of file. The result is whatever arrived
    // and may run past the needle.
    while (needle.empty() || text.find(needle) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

int Reap(pid_t pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        // Returns the exit status for a normal exit. It returns -1 for a death by signal, a wait
        // error or a timeout; after a timeout the child is killed and waited for. The check
        // repeats every 10 ms.
        if (w == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (w < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(10000);
    }
}

NamespaceHolder::NamespaceHolder(int flags, std::function<std::string()> setup, std::function<void()> teardown)
{
    UniqueFd reportRead, reportWrite, controlRead;
    // The report pipe carries the child's result. The control pipe's write end stays in the parent
    // as control_, and closing it tells the child to end.
    if (!MakePipe(reportRead, reportWrite) || !MakePipe(controlRead, control_)) {
        status_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        reportRead.Reset();
        control_.Reset();
        CloseOtherHolders();
        if (::unshare(flags) != 0) {
            WriteAll(reportWrite.Get(), std::string("UNSUPPORTED: unshare: ") + std::strerror(errno) + "\n");
            ::_exit(2);
        }
        std::string problems;
        // Making / recursively private keeps mounts made in the new mount namespace from
        // propagating back.
        if ((flags & CLONE_NEWNS) != 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            problems += std::string("make / private: ") + std::strerror(errno) + "\n";
        zarv::platform::ProcessOptions quiet;
        quiet.timeLimit = std::chrono::milliseconds(20000);
        if (!zarv::platform::CProcessLauncher().Run({"ip", "link", "set", "lo", "up"}, quiet).Succeeded())
            problems += "ip link set lo up failed\n";
        if (problems.empty() && setup)
            problems += setup();
        if (!problems.empty()) {
            WriteAll(reportWrite.Get(), "FAILED: " + problems);
            ::_exit(1);
        }
        WriteAll(reportWrite.Get(), "READY\n");
        char c;
        // Blocks until the parent closes control_ and read returns 0; interrupted reads are
        // retried.
        while (::read(controlRead.Get(), &c, 1) > 0 || errno == EINTR) {
        }
        if (teardown)
            teardown();
        ::_exit(0);
    }
    // Dropping the child's ends lets ReadUntil see end of file when the child dies early, instead
    // of waiting the full minute.
    reportWrite.Reset();
    controlRead.Reset();
    // Recorded so that children forked later close this end and cannot keep this holder alive.
    if (pid_ > 0)
        RememberControl(control_.Get());
    if (pid_ < 0) {
        status_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    const std::string said = ReadUntil(reportRead.Get(), "\n", 60000);
    // Anything but exactly "READY\n" within 60 s, such as an UNSUPPORTED or FAILED line, becomes
    // status_.
    if (said != "READY\n") {
        status_ = said.empty() ? "the namespace holder said nothing" : said;
        End(); // the holder ends by itself after a failure
    }
}

NamespaceHolder::~NamespaceHolder()
{
    End();
}

int NamespaceHolder::End(int timeoutMs)
{
    // Forgetting before closing keeps the table from naming a number that may be reused. The close
    // lets the holder tear down and exit.
    if (control_)
        ForgetControl(control_.Get());
    control_.Reset();
    int rc = 0;
    if (pid_ > 0)
        rc = Reap(pid_, timeoutMs);
    // With pid_ at -1 and control_ empty, a later End, such as the destructor's, returns without
    // waiting.
    pid_ = -1;
    return status_.empty() ? rc : 0;
}

std::string NamespaceHolder::NsPath(const char* ns) const
{
    return "/proc/" + std::to_string(pid_) + "/ns/" + ns;
}

std::vector<std::string> NamespaceHolder::Enter() const
{
    std::vector<std::string> argv = {"nsenter", "--net=" + NsPath("net")};
    if (::access(NsPath("mnt").c_str(), F_OK) == 0)
        argv.push_back("--mount=" + NsPath("mnt"));
    argv.push_back("--");
    return argv;
}

std::string NamespaceHolder::Run(const std::function<std::string(int)>& body, const std::string& until, int timeoutMs,
                                 pid_t* running, UniqueFd* rest)
{
    UniqueFd reportRead, reportWrite;
    if (!MakePipe(reportRead, reportWrite))
        return std::string("FAILED: pipe: ") + std::strerror(errno) + "\nDONE\n";
    const pid_t holder = pid_;
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        reportRead.Reset();
        CloseOtherHolders();
        for (const char* ns : {"net", "mnt"}) {
            const std::string path = "/proc/" + std::to_string(holder) + "/ns/" + ns;
            const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd || ::setns(fd.Get(), 0) != 0) {
                WriteAll(reportWrite.Get(), std::string("FAILED: setns ") + ns + ": " + std::strerror(errno) + "\nDONE\n");
                ::_exit(1);
            }
        }
        // body gets the report pipe's write end and may write to it. Its returned text chooses OK
        // or FAILED, and DONE always ends the report.
        const std::string problems = body(reportWrite.Get());
        WriteAll(reportWrite.Get(), problems.empty() ? "OK\nDONE\n" : "FAILED: " + problems + "DONE\n");
        ::_exit(problems.empty() ? 0 : 1);
    }
    reportWrite.Reset();
    if (child < 0)
        return std::string("FAILED: fork: ") + std::strerror(errno) + "\nDONE\n";
    std::string text = ReadUntil(reportRead.Get(), until, timeoutMs);
    // With `running` set, the child is left running. The caller gets its pid and, through `rest`,
    // the read end for later output, and must reap the child itself.
    if (running != nullptr) {
        *running = child;
        if (rest != nullptr)
            *rest = std::move(reportRead);
    } else {
        const int rc = Reap(child, 30000);
        // A non-zero exit is reported even when the child wrote no FAILED line.
        if (rc != 0 && text.find("FAILED") == std::string::npos)
            text += "FAILED: the child ended with " + std::to_string(rc) + "\n";
    }
    return text;
}

namespace {

ino_t NamespaceId(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

std::string CheckOwnNamespaces()
{
    for (const char* ns : {"net", "mnt"}) {
        const ino_t mine = NamespaceId(std::string("/proc/self/ns/") + ns);
        bool compared = false;
        // Namespaces are compared by /proc inode with init's and the parent's. An equal inode
        // means the namespace is not its own, and 0 means unreadable.
        for (const std::string& other : {std::string("/proc/1/ns/"), "/proc/" + std::to_string(::getppid()) + "/ns/"}) {
            const ino_t id = NamespaceId(other + ns);
            if (id == 0)
                continue;
            compared = true;
            if (id == mine)
                return std::string("not in a ") + ns + " namespace of its own (run it under `unshare --net --mount`)";
        }
        if (mine == 0 || !compared)
            return std::string("cannot tell whether the ") + ns + " namespace is its own";
    }
    // Any link besides lo means the network namespace is not fresh; a failing if_nameindex skips
    // this check.
    if (struct if_nameindex* links = ::if_nameindex()) {
        std::string others;
        for (struct if_nameindex* l = links; l->if_index != 0; ++l)
            if (std::strcmp(l->if_name, "lo") != 0)
                others += std::string(" ") + l->if_name;
        ::if_freenameindex(links);
        if (!others.empty())
            return "the network namespace is not fresh, it has links:" + others;
    }
    return {};
}

} // namespace zarv::testbed
