/*
 * Builds and tears down the resolver sandbox. The constructor makes the scratch root, moves the
 * calling thread into a fresh network namespace, brings loopback up and registers the resolver
 * service from the source tree's configuration. It stops at the first failure and keeps the reason
 * in error_. Unavailable checks the same preconditions beforehand without changing the caller's
 * namespace. The destructor stops the resolver, kills a survivor whose record still matches, and
 * returns the thread to its saved namespace.
 */
#include "support/ResolverSandbox.h"

#include "platform/Facilities.h"
#include "platform/ResolverService.h"
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/ServiceRecords.h"
#include "service/host/ServiceCtrl.h"
#include "support/TestFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ZARV_SOURCE_DIR
#error ZARV_SOURCE_DIR must name the source tree
#endif

namespace zarv::test {

namespace fs = std::filesystem;

namespace {

// Reads lo's flags, adds IFF_UP and writes them back. A new network namespace starts with loopback
// down, so this step is needed. Returns false if the socket or either ioctl fails.
bool BringLoopbackUp()
{
    const platform::linuxos::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd.Get(), SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    return ok && ::ioctl(fd.Get(), SIOCSIFFLAGS, &ifr) == 0;
}

// Whether this process may make a network namespace: tried in a child, which then ends, so
// the caller's namespace stays as it is. Empty when it may, otherwise why not.
std::string NetworkNamespaceRefused()
{
    const pid_t child = ::fork();
    if (child < 0)
        return std::string("fork: ") + std::strerror(errno);
    // The child's exit status carries unshare's errno, so the parent can report the reason with
    // strerror.
    if (child == 0)
        ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : errno);
    int status = 0;
    // Retries only when a signal interrupted the wait.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::string("waitpid: ") + std::strerror(errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    return std::string("may not make a network namespace (unshare: ") +
           (WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "child died") + ")";
}

} // namespace

std::string ResolverSandbox::Unavailable()
{
    if (::geteuid() != 0)
        return "needs root for a network namespace and port 53";
    const auto paths = platform::DefaultResolverPaths();
    // A path that is not absolute counts as not installed.
    if (!paths.daemon.is_absolute() || !paths.tool.is_absolute())
        return "unbound and unbound-control are not installed";
    return NetworkNamespaceRefused();
}

ResolverSandbox::ResolverSandbox()
{
    try {
        // If the root cannot be made, root_ stays null, and the destructor then skips the resolver
        // cleanup.
        root_ = std::make_unique<zarv::test::ScratchRoot>();
    } catch (const std::exception& e) {
        error_ = e.what();
        return;
    }

    // The handle is opened before unshare, because afterwards this path would name the new
    // namespace.
    oldNetns_.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!oldNetns_ || ::unshare(CLONE_NEWNET) != 0) {
        error_ = std::string("cannot enter a new network namespace: ") + std::strerror(errno);
        // Dropping the handle keeps the destructor from calling setns when no namespace was
        // entered. Here errno is from whichever of open or unshare failed.
        oldNetns_.Reset();
        return;
    }
    if (!BringLoopbackUp()) {
        error_ = "cannot bring the loopback link up";
        return;
    }
    std::string error;
    // Registration uses the machine facilities, so it runs only after the root and namespace are
    // in place.
    if (!platform::RegisterResolverService(platform::MakeMachineFacilities().serviceManager.get(),
                                           fs::path(ZARV_SOURCE_DIR) / "dist" / "service.conf", error))
        error_ = "cannot register the resolver: " + error;
}

ResolverSandbox::~ResolverSandbox()
{
    if (root_) {
        // Stop it the regular way; whatever survives is killed so no process outlives the test.
        try {
            // Errors are swallowed so that the kill and the namespace restore below still run.
            CServiceCtrl(L"unbound", platform::MakeMachineFacilities()).Stop();
        } catch (const std::exception&) {
        }
        const std::string record = ReadFileText(platform::standin::DefaultServiceDatabaseDir() / "unbound" / "pid");
        // The pid is killed only when its /proc start time equals the recorded one, so a reused
        // pid that now belongs to another process is left alone.
        if (const auto rec = platform::standin::ParseProcessRecord(record)) {
            const std::string stat = ReadFileText("/proc/" + std::to_string(rec->pid) + "/stat");
            char state = 0;
            uint64_t start = 0;
            if (platform::standin::ParseProcStat(stat, state, start) && start == rec->startTime)
                ::kill(static_cast<pid_t>(rec->pid), SIGKILL);
        }
    }
    // After this, the member destructors remove the root, and the reaper, destroyed last, collects
    // the killed process.
    if (oldNetns_)
        ::setns(oldNetns_.Get(), CLONE_NEWNET);
}

} // namespace zarv::test
