#pragma once
// Runs a test body in a child process joined to new network and mount namespaces, with the new
// namespace's sysfs mounted on /sys, so links the body makes never touch the host. The child is
// killed when it outlives its time limit.
#include <functional>
#include <string>
#include <vector>

namespace zarv::test {

struct NamespaceRun {
    bool unsupported = false; // namespaces cannot be made here; `report` says why
    std::string report;       // what the body returned (empty: success) or why it failed
};

NamespaceRun RunInNetworkNamespace(const std::function<std::string()>& body, int timeoutMs = 60000);

// Runs a command (argv, no shell) with a time limit; empty on success, otherwise a line that
// names the command and how it ended.
std::string RunCommand(const std::vector<std::string>& argv);

} // namespace zarv::test
