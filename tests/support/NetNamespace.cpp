/*
 * Runs commands and namespace-bound test bodies for the tests, and turns how they ended into one
 * report string.
 */
#include "support/NetNamespace.h"

#include "support/Namespaces.h"
#include "support/RunLimited.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace zarv::test {

std::string RunCommand(const std::vector<std::string>& argv)
{
    // Twenty seconds at most; for {"ip", "link"} ending with 1, the line reads "ip link ended with
    // 1: " followed by the output.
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
    // sysfs shows the links of the namespace that mounts it.
    NamespaceHolder holder(CLONE_NEWNET | CLONE_NEWNS, []() -> std::string {
        if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            return std::string("sysfs mount: ") + std::strerror(errno) + "\n";
        return {};
    });
    if (holder.Unsupported()) {
        run.unsupported = true;
        // The reason is kept without its "UNSUPPORTED: " prefix.
        run.report = holder.Status().substr(std::strlen("UNSUPPORTED: "));
        return run;
    }
    if (!holder.Status().empty()) {
        run.report = holder.Status();
        return run;
    }
    const std::string said = holder.Run([&body](int) { return body(); }, "DONE\n", timeoutMs);
    if (said.rfind("OK\n", 0) == 0)
        return run;
    std::string text = said;
    // For "FAILED: no link\nDONE\n" the prefix and end marker are cut, leaving "no link\n"; an
    // empty remainder means no answer came.
    if (text.rfind("FAILED: ", 0) == 0)
        text.erase(0, 8);
    const size_t done = text.rfind("DONE\n");
    if (done != std::string::npos)
        text.erase(done);
    run.report = text.empty() ? "(time limit passed; child killed)" : text;
    return run;
}

} // namespace zarv::test
