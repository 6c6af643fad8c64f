#pragma once
// Network (and mount) namespaces for the scene and the integration tests: a holder process that
// creates them and keeps them until its owner lets go, and children that join them to run a
// piece of work. Joining a mount namespace needs a single-threaded process, hence children rather
// than threads. Every wait has a limit; holders and children die with the process that made them.
#include "platform/linux/UniqueFd.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zarv::testbed {

void WriteAll(int fd, const std::string& text);
// Reads from `fd` until `needle` shows up (empty: until EOF), EOF, or the time limit.
std::string ReadUntil(int fd, const std::string& needle, int timeoutMs);
// Waits for a child within a limit, killing it when the limit passes. Its exit status, or -1.
int Reap(pid_t pid, int timeoutMs);

class NamespaceHolder {
public:
    // Forks a holder that enters new namespaces (`flags`: CLONE_NEWNET, optionally with
    // CLONE_NEWNS, where "/" is then made private), brings its loopback link up and runs `setup`
    // there (problems as text, empty when fine). `teardown` runs in the holder before it ends.
    explicit NamespaceHolder(int flags, std::function<std::string()> setup = {},
                             std::function<void()> teardown = {});
    ~NamespaceHolder(); // End()
    NamespaceHolder(const NamespaceHolder&) = delete;
    NamespaceHolder& operator=(const NamespaceHolder&) = delete;

    // Empty when the namespaces are ready; otherwise what failed. Starts with "UNSUPPORTED" when
    // this machine cannot make namespaces (a container without the right).
    const std::string& Status() const { return status_; }
    bool Unsupported() const { return status_.rfind("UNSUPPORTED", 0) == 0; }
    pid_t Pid() const { return pid_; }
    std::string NsPath(const char* ns) const;

    // The command prefix that runs a tool inside the namespaces (nsenter).
    std::vector<std::string> Enter() const;

    // Runs `body` in a child joined to the namespaces. The child writes what `body` returns
    // ("OK" when empty, else "FAILED: " and the text) and "DONE" to the report; `body` may write
    // progress to the descriptor it is given. Returns the report read up to `until`. With
    // `running` the child is left to the caller (its pid), otherwise it is reaped; `rest` then
    // receives the report's read end for what the child writes later.
    std::string Run(const std::function<std::string(int reportFd)>& body, const std::string& until, int timeoutMs,
                    pid_t* running = nullptr, zarv::platform::linuxos::UniqueFd* rest = nullptr);

    // Lets the holder end and waits for it: 0 when it ended cleanly. Harmless twice (then 0).
    int End(int timeoutMs = 30000);

private:
    pid_t pid_ = -1;
    zarv::platform::linuxos::UniqueFd control_; // the holder ends when this closes
    std::string status_;
};

// Empty when this process runs in network and mount namespaces other than those of its parent
// and of the first process (whichever of them can be read), with nothing but a loopback link;
// otherwise why not. Whatever changes links or /etc asks this first, so the machine's own
// network is never touched.
std::string CheckOwnNamespaces();

} // namespace zarv::testbed
