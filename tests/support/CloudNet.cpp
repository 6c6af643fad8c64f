/*
 * Builds the two-namespace test network and runs zarv-cloud inside the cloud's network namespace.
 * The constructor calls Up, which writes resolv.conf and the scenario into Dir() and creates the
 * agent holder (network and mount namespaces, with resolv.conf bind-mounted) and the cloud holder
 * (network only). It then wires the two with ip commands behind each holder's Enter prefix, forks
 * zarv-cloud and reads its output until READY. StopCloud and resetting both holders undo
 * everything, in the destructor and after a failed Up alike. Reload and CloudLog share the log
 * file zarv-cloud writes in Dir().
 */
#include "support/CloudNet.h"

#include "support/RunLimited.h"
#include "support/TestFiles.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef ZARV_BINARY_DIR
#error ZARV_BINARY_DIR must name the build tree
#endif

namespace zarv::test {

namespace fs = std::filesystem;
using zarv::platform::linuxos::MakePipe;
using zarv::platform::linuxos::UniqueFd;

namespace {

// The limit for each ip or lookup tool run; kReadyLimitMs bounds how long zarv-cloud may take to
// print READY.
constexpr int kToolLimitMs = 20000;
constexpr int kReadyLimitMs = 30000;

fs::path ZarvCloudProgram()
{
    return fs::path(ZARV_BINARY_DIR) / "zarv-cloud";
}

// Returns empty on success; otherwise one line naming the command, its exit code, the problem and
// its standard error. Up can then gather every failed set-up step into one report instead of
// stopping at the first.
std::string Run(const std::vector<std::string>& argv)
{
    const auto r = RunLimited(argv, kToolLimitMs);
    if (r.Succeeded())
        return {};
    std::string line;
    for (const auto& a : argv)
        line += a + " ";
    return line + "ended with " + std::to_string(r.exitCode) + ": " + r.problem + r.errorOutput + "\n";
}

// `prefix` is taken by value so it can be extended and returned. A two-word prefix joined with
// {"ip", "link"} gives four words, prefix first.
std::vector<std::string> Join(std::vector<std::string> prefix, const std::vector<std::string>& argv)
{
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

} // namespace

// Checks run in order (root, then ip and nsenter through `command -v`, then the built program),
// and the first failing check gives the reason.
std::string CloudNet::Unavailable()
{
    if (::geteuid() != 0)
        return "needs root for network and mount namespaces";
    for (const char* tool : {"ip", "nsenter"})
        if (!RunLimited({"sh", "-c", std::string("command -v ") + tool}, kToolLimitMs).Succeeded())
            return std::string("the tool ") + tool + " is not installed (scripts/setup installs it)";
    if (!fs::exists(ZarvCloudProgram()))
        return "zarv-cloud is not built at " + ZarvCloudProgram().string();
    return {};
}

CloudNet::CloudNet(const std::string& scenarioJson, const std::vector<std::string>& cloudAddresses,
                   const std::string& resolver)
{
    // Up stops at its first fatal step and leaves partial state behind, so the cleanup below is
    // what keeps a failed set-up from leaving zarv-cloud running.
    error_ = Up(scenarioJson, cloudAddresses, resolver);
    if (!error_.empty()) {
        // Undone at once, so a failed set-up leaves nothing running.
        StopCloud();
        cloud_.reset();
        agent_.reset();
    }
}

CloudNet::~CloudNet()
{
    // zarv-cloud is stopped before either holder is released, cloud first, then agent.
    StopCloud();
    cloud_.reset();
    agent_.reset();
}

std::string CloudNet::Up(const std::string& scenarioJson, const std::vector<std::string>& cloudAddresses,
                         const std::string& resolver)
{
    // resolv.conf must exist before the agent holder is made, because that holder's set-up lambda
    // bind-mounts it over /etc/resolv.conf; the lambda captures the path by value.
    const fs::path resolv = Dir() / "resolv.conf";
    zarv::test::WriteFileText(resolv, "nameserver " + resolver + "\noptions timeout:1 attempts:1\n");
    zarv::test::WriteFileText(Dir() / "scenario.json", scenarioJson);

    agent_ = std::make_unique<NamespaceHolder>(CLONE_NEWNET | CLONE_NEWNS, [resolv]() -> std::string {
        if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind mount of resolv.conf: ") + std::strerror(errno) + "\n";
        return {};
    });
    if (!agent_->Status().empty())
        return "agent namespace: " + agent_->Status();
    cloud_ = std::make_unique<NamespaceHolder>(CLONE_NEWNET);
    if (!cloud_->Status().empty())
        return "cloud namespace: " + cloud_->Status();

    // Each holder's Enter gives the argument prefix that runs a tool inside its namespaces.
    const auto agent = agent_->Enter();
    const auto cloud = cloud_->Enter();
    std::string problems;
    // The veth pair is made on the agent side, and its zc0 end is moved into the cloud namespace
    // named by the holder's pid. Every later step still runs, and its failure is appended to the
    // report.
    problems += Run(Join(agent, {"ip", "link", "add", "za0", "type", "veth", "peer", "name", "zc0", "netns",
                                 std::to_string(cloud_->Pid())}));
    problems += Run(Join(agent, {"ip", "addr", "add", std::string(kAgentAddress) + "/24", "dev", "za0"}));
    problems += Run(Join(agent, {"ip", "link", "set", "za0", "up"}));
    problems += Run(Join(cloud, {"ip", "addr", "add", std::string(kCloudLinkAddress) + "/24", "dev", "zc0"}));
    problems += Run(Join(cloud, {"ip", "link", "set", "zc0", "up"}));
    // Each cloud address goes on the cloud's loopback as a /32. The agent reaches it through the
    // default route via the cloud's link address set below.
    for (const auto& a : cloudAddresses)
        problems += Run(Join(cloud, {"ip", "addr", "add", a + "/32", "dev", "lo"}));
    problems += Run(Join(agent, {"ip", "route", "add", "default", "via", kCloudLinkAddress}));
    if (!problems.empty())
        return problems;

    UniqueFd outWrite;
    // cloudOut_ keeps the read end, and the child gets the write end as its standard output.
    if (!MakePipe(cloudOut_, outWrite))
        return std::string("pipe: ") + std::strerror(errno);
    const std::string program = ZarvCloudProgram().string();
    const std::string scenario = (Dir() / "scenario.json").string();
    const std::string log = (Dir() / "cloud.log").string();
    const std::string netns = cloud_->NsPath("net");
    const pid_t pid = ::fork();
    // The child is killed if the test process dies. It joins the cloud's network namespace through
    // the namespace file and exits 126 when that or the dup2 fails, 127 when exec fails.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const UniqueFd ns(::open(netns.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0 || ::dup2(outWrite.Get(), STDOUT_FILENO) < 0)
            ::_exit(126);
        // The test may block signals in its threads; zarv-cloud takes its own.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(program.c_str(), program.c_str(), "--scenario", scenario.c_str(), "--log", log.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent's copy of the write end is closed, even when fork failed, so the reader sees end
    // of file once zarv-cloud exits.
    outWrite.Reset();
    if (pid < 0)
        return std::string("fork: ") + std::strerror(errno);
    zarvCloud_ = pid;
    // Lines before READY that begin with "LISTEN " are kept in Listening().
    const std::string said = ReadUntil(cloudOut_.Get(), "READY\n", kReadyLimitMs);
    if (said.find("READY\n") == std::string::npos)
        return "zarv-cloud did not become ready: '" + said + "' (its complaint is on standard error)";
    std::istringstream lines(said);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("LISTEN ", 0) == 0)
            listening_.push_back(line);
    return {};
}

void CloudNet::StopCloud()
{
    // zarvCloud_ goes back to -1 after the reap, so a second call (the destructor after a failed
    // constructor) sends no signal.
    if (zarvCloud_ > 0) {
        ::kill(zarvCloud_, SIGTERM);
        Reap(zarvCloud_, 10000);
        zarvCloud_ = -1;
    }
    cloudOut_.Reset();
}

// Returns -1 without an agent holder, and also when the tool did not end by exiting, whatever its
// output.
int CloudNet::RunInAgent(const std::vector<std::string>& argv, int timeoutMs, std::string* output) const
{
    if (!agent_)
        return -1;
    const auto r = RunLimited(Join(agent_->Enter(), argv), timeoutMs);
    if (output != nullptr)
        *output = r.output;
    return r.end == zarv::platform::ProcessResult::End::Exited ? r.exitCode : -1;
}

std::string CloudNet::InAgent(const std::function<std::string(int)>& body, int timeoutMs)
{
    // Without an agent holder this returns a report in the same "...DONE\n" form Run's output ends
    // with.
    if (!agent_)
        return "FAILED: no agent namespace\nDONE\n";
    return agent_->Run(body, "DONE\n", timeoutMs);
}

std::string CloudNet::AgentNetNs() const
{
    return agent_ ? agent_->NsPath("net") : std::string();
}

std::string CloudNet::CloudNetNs() const
{
    return cloud_ ? cloud_->NsPath("net") : std::string();
}

bool CloudNet::Reload(const std::string& scenarioJson)
{
    if (zarvCloud_ <= 0)
        return false;
    // Only log lines written after this point count. The loop polls 1000 times at 10 ms, about 10
    // s. The first new line beginning "reload " decides the result: "reload 3 ok" gives true, any
    // other ending gives false.
    const size_t before = CloudLog().size();
    zarv::test::WriteFileText(Dir() / "scenario.json", scenarioJson);
    ::kill(zarvCloud_, SIGHUP);
    for (int i = 0; i < 1000; ++i) {
        const auto lines = CloudLog();
        for (size_t k = before; k < lines.size(); ++k)
            if (lines[k].rfind("reload ", 0) == 0)
                return lines[k].size() >= 3 && lines[k].compare(lines[k].size() - 3, 3, " ok") == 0;
        ::usleep(10000);
    }
    return false;
}

std::vector<std::string> CloudNet::CloudLog() const
{
    // The whole file is reread on each call; the result is empty while the log does not exist.
    std::ifstream in(Dir() / "cloud.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace zarv::test
