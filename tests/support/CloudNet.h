#pragma once
// A network of two namespaces for integration tests: the cloud's, which holds the cloud's fixed
// addresses and runs the zarv-cloud program, and the agent's, joined to it by a veth pair, with a
// default route through the cloud and its own /etc/resolv.conf (bind-mounted, naming one of the
// cloud's resolvers with "options timeout:1 attempts:1"). The fixed public-looking addresses
// exist only in here. Everything is undone when the object goes, also after a failed set-up.
// Use from one thread.
#include "support/Namespaces.h"
#include "support/TempDir.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

class CloudNet {
public:
    // The link between the two namespaces.
    static constexpr const char* kAgentAddress = "10.77.0.2";
    static constexpr const char* kCloudLinkAddress = "10.77.0.1";

    // Why the network cannot be built here (not root, a tool or the zarv-cloud program missing);
    // empty when it can.
    static std::string Unavailable();

    // `scenarioJson` is zarv-cloud's scenario; its listeners should sit on `cloudAddresses`
    // (or 0.0.0.0), which the cloud's namespace holds besides its link address. `resolver` is
    // the server the agent's resolv.conf names.
    CloudNet(const std::string& scenarioJson, const std::vector<std::string>& cloudAddresses,
             const std::string& resolver);
    ~CloudNet();
    CloudNet(const CloudNet&) = delete;
    CloudNet& operator=(const CloudNet&) = delete;

    // Empty when the network and zarv-cloud are up; otherwise what failed (a test fails on it).
    const std::string& Error() const { return error_; }

    // Runs a tool in the agent's namespaces; its exit status (-1: not started, killed or over
    // the limit), standard output into `output`.
    int RunInAgent(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr) const;
    // Runs `body` in a child process inside the agent's namespaces, see NamespaceHolder::Run.
    std::string InAgent(const std::function<std::string(int reportFd)>& body, int timeoutMs = 120000);
    // The agent's network namespace file, for a thread that only needs the network.
    std::string AgentNetNs() const;
    // The cloud's network namespace file, for flapping the cloud's end of the link.
    std::string CloudNetNs() const;

    // zarv-cloud's lines "LISTEN <index> <address>:<port>", by listener index.
    const std::vector<std::string>& Listening() const { return listening_; }
    // Writes a new scenario and has zarv-cloud read it (SIGHUP); false when it did not confirm
    // within the limit.
    bool Reload(const std::string& scenarioJson);
    // zarv-cloud's exchange log so far, one line each.
    std::vector<std::string> CloudLog() const;
    // The scratch folder with the scenario, the log and the agent's resolv.conf.
    const std::filesystem::path& Dir() const { return temp_.path(); }

private:
    std::string Up(const std::string& scenarioJson, const std::vector<std::string>& cloudAddresses,
                   const std::string& resolver);
    void StopCloud();

    zarv::test::TempDir temp_;
    std::unique_ptr<NamespaceHolder> agent_;
    std::unique_ptr<NamespaceHolder> cloud_;
    pid_t zarvCloud_ = -1;
    zarv::platform::linuxos::UniqueFd cloudOut_; // zarv-cloud's standard output
    std::vector<std::string> listening_;
    std::string error_;
};

} // namespace zarv::test
