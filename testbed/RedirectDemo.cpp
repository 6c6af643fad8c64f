// Demo driver: shows the agent's DNS redirection for real inside a network and mount namespace
// of its own (scripts/demo starts it under `unshare --net --mount`). It sets up a veth pair, a
// scratch /etc/resolv.conf and a stand-in cloud resolver, runs the local resolver as a service,
// installs the forward zones, redirects every adapter, resolves a name through the local
// resolver, reverts the adapters and stops the resolver, printing one line per step. On a
// failure it says what failed, undoes what was done and exits non-zero.
#include "common/config/Logging.h"
#include "common/config/Settings.h"
#include "platform/Facilities.h"
#include "platform/Machine.h"
#include "platform/ResolverService.h"
#include "platform/TextConv.h"
#include "platform/ProcessLauncher.h"
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/ServiceRecords.h"
#include "service/host/ServiceCtrl.h"
#include "service/redirect/AdapterDns.h"
#include "service/redirect/EventHandlerUnbound.h"
#include "testbed/Namespaces.h"
#include "testbed/ZarvCloud.h"

#include <boost/algorithm/string/trim.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <net/if.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using zarv::text::Utf8ToWide;
using zarv::text::WideToUtf8;

namespace {

const char* const kOriginalResolvConf = "nameserver 192.0.2.53\n";
const char* const kCloudAddress = "127.0.0.9";
const char* const kAnswer = "198.51.100.7";
// Not a name under "test.": the local resolver keeps that zone to itself (names reserved for
// testing never leave the machine), so the stand-in cloud sees queries for "example" only.
const char* const kName = "www.example";
// The two ends of the veth pair that BuildScene creates and brings up, so the namespace has links
// besides lo.
const char* const kLinks[] = {"zdemo0", "zdemo1"};
// Limit for each tool run (ip, getent): 15 000 ms.
const int kToolLimitMs = 15000;

// Prints a step header. std::endl flushes it, so it appears before any output from tools that
// share this stdout.
void Step(const std::string& text)
{
    std::cout << "-- " << text << std::endl;
}

// Indents every line of `text` by five spaces. An empty text prints nothing.
void Detail(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        std::cout << "     " << line << "\n";
    std::cout.flush();
}

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, because the
// stream then yields no characters.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Directory creation errors are ignored here. A missing parent only shows up as the stream
// failing, so the result comes from the stream state after the flush.
bool WriteText(const fs::path& path, const std::string& text)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// Runs a tool with a time limit; its standard output is kept when `capture` is set.
zarv::platform::ProcessResult RunLimited(zarv::platform::IProcessLauncher& launcher, const std::vector<std::string>& argv,
                                         bool capture)
{
    // Standard error is kept apart, so captured output (getent's) holds only standard output.
    zarv::platform::ProcessOptions options;
    options.capture = capture;
    options.mergeStderr = false;
    options.timeLimit = std::chrono::milliseconds(kToolLimitMs);
    return launcher.Run(argv, options);
}

// How a run that did not succeed ended, for a failure line.
std::string HowItEnded(const zarv::platform::ProcessResult& r)
{
    // A run that exited reports its code; any other end (time limit, failure to start) reports the
    // launcher's problem text.
    return r.Ended() ? "exited with " + std::to_string(r.exitCode) : r.problem;
}

// Runs a tool with a time limit; empty on success, otherwise what failed.
std::string Tool(zarv::platform::IProcessLauncher& launcher, const std::vector<std::string>& argv)
{
    // The space-joined command is used only in the failure text, for example
    // {"ip","link","set","lo","up"} gives "'ip link set lo up' exited with 2".
    std::string line;
    for (const auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    const auto r = RunLimited(launcher, argv, false);
    return r.Succeeded() ? std::string() : "'" + line + "' " + HowItEnded(r);
}

// Isolated scene: loopback up, a veth pair, this namespace's sysfs, and one scratch file that is
// both the namespace's /etc/resolv.conf and the machine root's.
std::string BuildScene(zarv::platform::IProcessLauncher& launcher, const fs::path& root, const fs::path& sharedResolv)
{
    // Making every mount private first keeps the sysfs mount and the bind mounts below from
    // propagating out of this mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + std::strerror(errno);
    // sysfs shows the links of the namespace that mounts it.
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return std::string("mounting sysfs: ") + std::strerror(errno);
    // The shared file gets the original content. An empty resolv.conf is created under the root
    // because a bind mount needs an existing target file.
    if (!WriteText(sharedResolv, kOriginalResolvConf) || !WriteText(root / "etc" / "resolv.conf", ""))
        return "writing the scratch resolver configuration";
    // One file is bind-mounted over both paths, so a write through either /etc/resolv.conf or the
    // root's copy shows up in the other.
    for (const fs::path& target : {fs::path("/etc/resolv.conf"), root / "etc" / "resolv.conf"})
        if (::mount(sharedResolv.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind-mounting over " + target.string() + ": " + std::strerror(errno);
    // Runs in order: lo up, pair created, both ends up. The first failing command stops the rest,
    // and its text is returned.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "link", "add", kLinks[0], "type", "veth", "peer", "name", kLinks[1]},
          std::vector<std::string>{"ip", "link", "set", kLinks[0], "up"},
          std::vector<std::string>{"ip", "link", "set", kLinks[1], "up"}})
        if (std::string e = Tool(launcher, argv); !e.empty())
            return e;
    // Empty means the whole scene was built.
    return {};
}

// Stops the resolver through its service; whatever survives is killed, so nothing outlives the
// demo inside its namespace.
void StopResolver(CServiceCtrl* ctrl)
{
    // A stop that succeeded through the service control ends here. Otherwise, or with no control
    // at all, the recorded pid is used.
    if (ctrl != nullptr && ctrl->Stop())
        return;
    std::stringstream text;
    text << ReadText(zarv::platform::standin::DefaultServiceDatabaseDir() / "unbound" / "pid");
    if (const auto rec = zarv::platform::standin::ParseProcessRecord(text.str())) {
        char state = 0;
        uint64_t start = 0;
        const std::string stat = ReadText("/proc/" + std::to_string(rec->pid) + "/stat");
        // Kills only when the process's start time in /proc matches the recorded one, so a pid
        // reused by another process is left alone.
        if (zarv::platform::standin::ParseProcStat(stat, state, start) && start == rec->startTime) {
            std::cout << "     killing resolver process " << rec->pid << std::endl;
            ::kill(static_cast<pid_t>(rec->pid), SIGKILL);
        }
    }
}

// Reaps the processes the service manager left to this process (their supervisors), waiting a
// few seconds at most.
void ReapOrphans()
{
    // With waitpid(-1, WNOHANG), a positive pid was reaped and the loop tries again at once. Zero
    // means children remain but none has exited, so it sleeps 10 ms until the 5 s deadline. ECHILD
    // means no children are left. Any other error waits like zero.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid < 0 && errno == ECHILD)
            return;
        if (pid > 0)
            continue;
        if (std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class Demo {
public:
    // The machine's facilities are those below the scratch root, built once for the whole run.
    explicit Demo(fs::path root) : root_(std::move(root)), machine_(zarv::platform::MakeMachineFacilities()) {}

    // 0 when every step worked.
    int Run()
    {
        // Undo runs on success too. There it only stops the cloud, since a successful run has
        // already reverted the adapters and reset ctrl_.
        const std::string failure = Steps();
        if (!failure.empty())
            std::cout << "!! FAILED: " << failure << std::endl;
        Undo(!failure.empty());
        if (failure.empty())
            Step("Done: redirection shown and undone");
        return failure.empty() ? 0 : 1;
    }

private:
    // Returns the first failure and skips the later steps. The members keep what was set up so
    // far, for Undo.
    std::string Steps()
    {
        const fs::path sharedResolv = root_ / "namespace-resolv.conf";
        Step("Isolated namespace: lo up, veth pair " + std::string(kLinks[0]) + "/" + kLinks[1] +
             ", scratch /etc/resolv.conf");
        if (std::string e = BuildScene(*machine_.launcher, root_, sharedResolv); !e.empty())
            return e;
        // Read after the bind mounts, so this is the scratch file's original text, the baseline
        // for the revert check.
        original_ = ReadText("/etc/resolv.conf");
        Detail(original_);

        Step("Registering the local resolver as service \"unbound\" and starting it through the service control");
        std::string error;
        // An empty path means the template was not found.
        const fs::path templ = zarv::platform::FindResolverConfTemplate();
        if (templ.empty())
            return "the resolver configuration template service.conf is not beside the program";
        if (!zarv::platform::RegisterResolverService(machine_.serviceManager.get(), templ, error))
            return "registering the resolver: " + error;
        try {
            // The constructor may throw, so the failure is reported as text. ctrl_ is set before
            // Start, so a failed start is still stopped by Undo.
            ctrl_ = std::make_unique<CServiceCtrl>(L"unbound", machine_);
        } catch (const std::exception& e) {
            return std::string("opening the service \"unbound\": ") + e.what();
        }
        if (!ctrl_->Start())
            return "starting the service \"unbound\" (see the log)";
        // The listening address here is fixed text, not queried from the resolver.
        Detail("state " + std::to_string(ctrl_->QueryState()) + " (running), listening on 127.0.0.3:53");

        Step(std::string("Stand-in cloud resolver on ") + kCloudAddress + ":53 answering zarv.test and example with " +
             kAnswer);
        try {
            cloud_.Start();
        } catch (const std::exception& e) {
            return e.what();
        }

        Step(std::string("Forward zones from config.ini (DNSResolver=") + kCloudAddress + ")");
        const fs::path config = fs::path(zarv::platform::ProductDir()) / "config.ini";
        if (!WriteText(config, std::string("[ApplicationSettings]\nLogDebug=true\n[UnboundInfoSection]\nDNSResolver=") +
                                   kCloudAddress + "\n"))
            return "writing " + config.string();
        auto settings = std::make_shared<CSettings>(config.wstring());
        if (!settings->Load(false))
            return "loading " + config.string();
        handler_ = std::make_unique<CEventHandlerUnbound>(settings, machine_);
        // Existing forwards are removed first, so the list below shows only what ConfigureForwards
        // installed.
        handler_->Operator()->RemoveAllForwards();
        handler_->ConfigureForwards("203.0.113.20");
        const std::string forwards = boost::trim_copy(WideToUtf8(handler_->Operator()->ListForwards()));
        Detail(forwards);
        // The root zone "." must be forwarded to the cloud address.
        if (forwards.find(std::string(". IN forward ") + kCloudAddress) == std::string::npos)
            return "the root zone is not forwarded to the cloud resolver";
        // The first of these addresses is used for the redirection and for the resolv.conf check.
        const auto resolver = handler_->GetResolverAddresses();
        if (resolver.empty())
            return "the resolver does not name its listening addresses";

        Step("Adapters");
        adapters_ = GetAdapters(machine_);
        for (const auto& [guid, info] : adapters_)
            Detail(WideToUtf8(info.friendlyName) + "  " + WideToUtf8(guid) + "  " + WideToUtf8(info.description));
        if (adapters_.empty())
            return "no adapters listed";

        Step("Redirecting every adapter to " + resolver.front() + " (with backup)");
        for (const auto& [guid, info] : adapters_) {
            // Recorded before SetAdapterDns, so an adapter whose redirection failed is still
            // reverted by Undo.
            redirected_.push_back(info);
            if (const uint32_t rc = SetAdapterDns(machine_, info, Utf8ToWide(resolver.front()), L"", true); rc != 0)
                return "redirecting " + WideToUtf8(info.friendlyName) + ": error " + std::to_string(rc);
        }
        const std::string redirectedText = ReadText("/etc/resolv.conf");
        Detail("/etc/resolv.conf now:");
        Detail(redirectedText);
        // Needs the exact line "nameserver <address>\n".
        if (redirectedText.find("nameserver " + resolver.front() + "\n") == std::string::npos)
            return "/etc/resolv.conf does not name the local resolver";

        Step(std::string("getent hosts ") + kName);
        const auto lookup = RunLimited(*machine_.launcher, {"getent", "hosts", kName}, true);
        Detail(boost::trim_copy(lookup.output));
        // Both are needed: a successful exit and kAnswer in the output.
        if (!lookup.Succeeded() || lookup.output.find(kAnswer) == std::string::npos)
            return "getent " + HowItEnded(lookup) + " without the expected answer " + kAnswer;
        Detail("asked the resolver at " + resolver.front() + ", which asked the cloud resolver:");
        for (const auto& q : cloud_.LogLines())
            Detail("  " + q);
        if (cloud_.Exchanges(zarv::testbed::ZarvExchange::Dns) == 0)
            return "the answer did not come from the cloud resolver";

        Step("Reverting every adapter");
        // RevertAll empties redirected_, so Undo does not revert these adapters a second time.
        if (std::string e = RevertAll(); !e.empty())
            return e;
        const std::string restored = ReadText("/etc/resolv.conf");
        Detail(restored);
        if (restored != original_)
            return "/etc/resolv.conf differs from the original after the revert";
        Detail("identical to the original, byte for byte");

        Step("Stopping the local resolver through the service control");
        // The result is kept before the reset, so Undo never stops through ctrl_ again. If this
        // stop failed, Undo then falls back to StopResolver(nullptr) and the pid record.
        const bool stopped = ctrl_->Stop();
        ctrl_.reset();
        if (!stopped)
            return "stopping the service \"unbound\"";
        return {};
    }

    // Return codes 0 and 2 are not reported. Other codes are joined with "; ". redirected_ is
    // cleared whatever the outcome.
    std::string RevertAll()
    {
        std::string problems;
        for (const auto& info : redirected_)
            if (const uint32_t rc = RevertAdapterDns(machine_, info, [this] { return ResolverAddresses(); });
                rc != 0 && rc != 2)
                problems += (problems.empty() ? "" : "; ") + std::string("reverting ") +
                            WideToUtf8(info.friendlyName) + ": error " + std::to_string(rc);
        redirected_.clear();
        return problems;
    }

    // Asked of the resolver through the handler that configured it; nothing before that.
    std::vector<std::string> ResolverAddresses()
    {
        // Passed to RevertAdapterDns as a callback. Before handler_ exists it returns no
        // addresses.
        return handler_ ? handler_->GetResolverAddresses() : std::vector<std::string>{};
    }

    void Undo(bool failed)
    {
        if (failed && !redirected_.empty()) {
            Step("Undo: reverting the adapters");
            if (const std::string e = RevertAll(); !e.empty())
                std::cout << "!! " << e << std::endl;
            Detail(ReadText("/etc/resolv.conf") == original_ ? "/etc/resolv.conf restored"
                                                              : "!! /etc/resolv.conf differs from the original");
        }
        cloud_.Stop();
        if (ctrl_) {
            Step("Undo: stopping the local resolver");
            StopResolver(ctrl_.get());
            ctrl_.reset();
        } else if (failed) {
            StopResolver(nullptr);
        }
    }

    fs::path root_;
    // Built once in the constructor. The launcher, service manager and adapter calls all share it.
    const zarv::platform::Facilities machine_;
    std::string original_;
    std::unique_ptr<CServiceCtrl> ctrl_;
    std::unique_ptr<CEventHandlerUnbound> handler_;
    // Answers zarv.test and example on the cloud address, port 53, with kAnswer.
    zarv::testbed::CZarvCloud cloud_{zarv::testbed::ZarvResolverScenario(kCloudAddress, 53, {"zarv.test", "example"}, kAnswer)};
    AdapterMap adapters_;
    std::vector<CAdapterInfo> redirected_;
};

} // namespace

// Exits with 2 when it refuses to start, and otherwise with the demo's 0 or 1.
int main()
{
    if (::geteuid() != 0) {
        std::cout << "zarv-redirect-demo needs root" << std::endl;
        return 2;
    }
    const char* rootEnv = std::getenv("OSN_ZARV_ROOT");
    // The root must be an existing directory that is not "/" after normalizing, so "/tmp/.." is
    // refused as well.
    if (rootEnv == nullptr || fs::path(rootEnv).lexically_normal() == "/" || !fs::is_directory(rootEnv)) {
        std::cout << "zarv-redirect-demo needs OSN_ZARV_ROOT naming a scratch folder" << std::endl;
        return 2;
    }
    // Checked before anything touches links or /etc. An empty answer means this process is in its
    // own namespaces with only loopback.
    if (const std::string why = zarv::testbed::CheckOwnNamespaces(); !why.empty()) {
        std::cout << "zarv-redirect-demo refuses to run: " << why << std::endl;
        return 2;
    }
    // The service manager leaves its supervisors to us; nobody else here reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    try {
        // The log goes under the product folder. If it cannot be opened, the demo exits with 2
        // before anything changes.
        zarv::log::InitLogging((fs::path(zarv::platform::ProductDir()) / L"log").wstring());
    } catch (const std::exception& e) {
        std::cout << "zarv-redirect-demo: cannot open the log: " << e.what() << std::endl;
        return 2;
    }
    zarv::log::SetLogFilter(true);
    int rc = 1;
    {
        // The block scope destroys the Demo and its members before orphans are reaped and logging
        // shuts down.
        Demo demo{fs::path(rootEnv)};
        rc = demo.Run();
    }
    // Collects the supervisors reparented to this process by the subreaper setting.
    ReapOrphans();
    zarv::log::ShutdownLogging();
    return rc;
}
