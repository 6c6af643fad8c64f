#include "support/NetNamespace.h"

#include "support/RunLimited.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::test {

namespace {

void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

std::string RunCommand(const std::vector<std::string>& argv)
{
    const auto r = RunLimited(argv, 20000);
    if (r.Succeeded())
        return {};
    std::string line;
    for (const auto& a : argv)
        line += a + " ";
    return line + "ended with " + std::to_string(r.exitCode) + ": " + r.output + r.errorOutput + "\n";
}

NamespaceRun RunInNetworkNamespace(const std::function<std::string()>& body, int timeoutMs)
{
    NamespaceRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.report = "pipe failed";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        run.report = "fork failed";
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            WriteAll(fds[1], std::string("UNSUPPORTED: unshare: ") + std::strerror(errno));
            ::_exit(2);
        }
        std::string problems;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            problems += std::string("make / private: ") + std::strerror(errno) + "\n";
        // sysfs shows the links of the namespace that mounts it.
        if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            problems += std::string("sysfs mount: ") + std::strerror(errno) + "\n";
        problems += RunCommand({"ip", "link", "set", "lo", "up"});
        if (problems.empty())
            problems = body();
        WriteAll(fds[1], problems);
        ::_exit(problems.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            text += "\n(time limit passed; child killed)";
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (text.rfind("UNSUPPORTED: ", 0) == 0) {
        run.unsupported = true;
        run.report = text.substr(13);
        return run;
    }
    if (!WIFEXITED(status) && text.empty())
        text = "child ended by signal " + std::to_string(WTERMSIG(status));
    run.report = text;
    return run;
}

} // namespace zarv::test
