/*
 * Builds and tears down a Linux network test scene. It has namespace holders for the agent, a
 * cloud and one router per network in RoamNetworks(), veth links joining them, a scratch PKI, and
 * scenario files for cloud and DNS server processes started inside those namespaces. SetUp checks
 * preconditions and calls Build, which runs MakeFiles, MakePki, the holders, MakeLinks and
 * StartClouds in that order; any failure is undone by TearDown. Roam and Offline change which
 * router the agent reaches and whether that router forwards to the cloud. Every started process is
 * kept in processes_ and mirrored to a "processes" file, so TearDown or EndLeftovers can end it
 * later.
 */
#include "testbed/RoamScene.h"

#include "platform/linux/DetachedProcess.h"
#include "platform/linux/ProcessLauncher.h"
#include "platform/standin/ServiceRecords.h"
#include "testbed/Namespaces.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zarv::testbed {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Limit for each external tool run through Tool, in milliseconds; kHolderLimitMs is what
// Holders::End gives each NamespaceHolder to finish.
constexpr int kToolLimitMs = 20000;
constexpr int kHolderLimitMs = 30000;
// Generous: the machine is small and shared; these only catch what never happens.
constexpr std::chrono::seconds kReadyLimit{30};
// kCarrierLimit bounds WaitCarrier's polling; kEndLimit bounds each of EndRecorded's SIGTERM and
// SIGKILL waits, so one stubborn process can take about twice that.
constexpr std::chrono::seconds kCarrierLimit{15};
constexpr std::chrono::seconds kEndLimit{10};

// Addresses the cloud namespace serves; MakeLinks puts each on the cloud's loopback as a /32, so
// routed packets for them are delivered locally.
const std::vector<std::string> kCloudAddresses = {RoamCloudAddresses::kTestPage, RoamCloudAddresses::kHostA,
                                                  RoamCloudAddresses::kHostB, RoamCloudAddresses::kResolver};

// A missing or unreadable file gives an empty string rather than an error, which WaitReady (output
// not yet written) and EndLeftovers (no record file) rely on.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates and rewrites the file; false when opening or writing failed, since flush returns the
// stream whose state is then tested.
bool WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// For messages only: {"ip", "link", "set"} becomes "ip link set", with no quoting of words that
// contain spaces.
std::string Joined(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

// stdout and stderr are captured separately so Tool can quote stderr alone; Tool always captures,
// while RunInAgent passes its caller's choice through.
zarv::platform::ProcessResult RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                      bool capture = true)
{
    zarv::platform::ProcessOptions options;
    options.capture = capture;
    options.mergeStderr = false;
    options.timeLimit = limit;
    return zarv::platform::CProcessLauncher().Run(argv, options);
}

// Empty when the tool succeeded, otherwise a line saying how it ended.
std::string Tool(const std::vector<std::string>& argv)
{
    // Example: "ip link set x up" exiting 1 with stderr "Cannot find device" gives "'ip link set x
    // up' exited with 1: Cannot find device" plus a newline. When the run did not end normally the
    // launcher's problem text replaces the exit code. Stderr is cut to 300 characters, and every
    // message ends in a newline so callers can collect them with +=.
    const auto r = RunTool(argv, std::chrono::milliseconds(kToolLimitMs));
    if (r.Succeeded())
        return {};
    return "'" + Joined(argv) + "' " + (r.Ended() ? "exited with " + std::to_string(r.exitCode) : r.problem) +
           (r.errorOutput.empty() ? "" : ": " + r.errorOutput.substr(0, 300)) + "\n";
}

// Prefixes a holder's Enter() command to argv; prefix is taken by value, so the holder's vector is
// not changed.
std::vector<std::string> Join(std::vector<std::string> prefix, const std::vector<std::string>& argv)
{
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

// The absolute path of a program on PATH, for starting it detached (no PATH search there).
std::string Which(const std::string& name)
{
    // Falls back to a fixed system search path when PATH is unset. An empty entry is taken as the
    // current directory, and the first executable match wins. An empty result means not found,
    // which Unavailable reports as a missing tool.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

// A network namespace is identified by the inode of the process's ns/net link; 0 means the process
// is gone or unreadable, and ProcessesIn never matches 0.
ino_t NetNamespaceOf(pid_t pid)
{
    struct stat st {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Processes whose network namespace is one of `ids`, "<pid> (<name>)" each.
std::vector<std::string> ProcessesIn(const std::vector<ino_t>& ids)
{
    // A missing /proc gives an empty list. A process is listed once per matching entry in ids, so
    // a repeated id lists it twice.
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Only all-digit names get here, so stol parses them as a pid.
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const ino_t ns = NetNamespaceOf(pid);
        for (const ino_t id : ids) {
            if (ns != 0 && ns == id) {
                std::string comm = ReadText("/proc/" + name + "/comm");
                while (!comm.empty() && comm.back() == '\n')
                    comm.pop_back();
                found.push_back(name + " (" + comm + ")");
            }
        }
    }
    ::closedir(proc);
    return found;
}

// Gives 0 for a zombie or a vanished process, so 0 doubles as "not alive". Pairing the pid with
// this start time lets EndRecorded tell the recorded process from a later one that reused the pid.
uint64_t StartTimeOf(pid_t pid)
{
    char state = 0;
    uint64_t start = 0;
    if (!zarv::platform::standin::ParseProcStat(ReadText("/proc/" + std::to_string(pid) + "/stat"), state, start))
        return 0;
    return state == 'Z' ? 0 : start;
}

// Opens a scenario JSON object with host, addresses and marker but leaves it unclosed, so callers
// append their listeners and the closing brace. A router's DNS server gets its network's marker;
// the cloud gets the default.
std::string Hosts(const RoamNetwork* net)
{
    std::string s = R"({"host": ")" + std::string(RoamCloudAddresses::kHost) + R"(", "addresses": [")" +
                    RoamCloudAddresses::kHostA + R"(", ")" + RoamCloudAddresses::kHostB + R"("], "marker": ")" +
                    (net != nullptr ? net->marker : std::string(RoamCloudAddresses::kMarker)) + "\"";
    return s;
}

} // namespace

// A function-local static, so pointers from FindRoamNetwork stay valid for the whole run. Its
// order is also the order of Holders::routers, which InRouter, MakeLinks and StartClouds index by
// position.
const std::vector<RoamNetwork>& RoamNetworks()
{
    static const std::vector<RoamNetwork> networks = {
        {"office", "10.11.0.0/24", "10.11.0.1", "10.11.0.100", "203.0.113.11", "172.30.1.2", "172.30.1.1"},
        {"home", "10.12.0.0/24", "10.12.0.1", "10.12.0.100", "203.0.113.12", "172.30.2.2", "172.30.2.1"},
        {"cafe", "10.13.0.0/24", "10.13.0.1", "10.13.0.100", "203.0.113.13", "172.30.3.2", "172.30.3.1"},
    };
    return networks;
}

// Exact, case-sensitive name match; nullptr for unknown names, which Roam reports and Offline
// takes to mean the agent has not roamed yet.
const RoamNetwork* FindRoamNetwork(const std::string& name)
{
    for (const auto& n : RoamNetworks())
        if (n.name == name)
            return &n;
    return nullptr;
}

// For "office" this gives a comment line "# office (DHCP)" and one nameserver, the office router's
// address, where StartClouds runs that network's DNS server.
std::string CRoamScene::NetworkResolvConf(const RoamNetwork& network)
{
    return "# " + network.name + " (DHCP)\nnameserver " + network.router + "\n";
}

// One started process. A pid of 0 means it was never started or has been ended, and every walk
// over processes_ skips it.
struct CRoamScene::Process {
    std::string role;
    pid_t pid = 0;
    uint64_t startTime = 0;   // tells the recorded process from a later one with the same pid
    fs::path exitRecord;      // written by its supervisor when it ends
};

// The namespace holders: the agent's (network and mount), the cloud's and one per router.
class CRoamScene::Holders {
public:
    std::unique_ptr<NamespaceHolder> agent, cloud;
    std::vector<std::unique_ptr<NamespaceHolder>> routers; // in RoamNetworks() order

    // Ends the agent's holder, then the routers in table order, then the cloud's. Each holder is
    // reset even when its End fails, and every failure adds a line, so a partial failure still
    // drops all holders.
    std::string End()
    {
        std::string problems;
        auto end = [&problems](std::unique_ptr<NamespaceHolder>& h, const std::string& what) {
            if (h && h->End(kHolderLimitMs) != 0)
                problems += "the " + what + " namespace holder did not end cleanly\n";
            h.reset();
        };
        end(agent, "agent");
        for (size_t i = 0; i < routers.size(); ++i)
            end(routers[i], RoamNetworks()[i].name);
        routers.clear();
        end(cloud, "cloud");
        return problems;
    }
};

// The options, including the scratch folder and the cloud program, are fixed for the scene's
// lifetime.
CRoamScene::CRoamScene(RoamSceneOptions options) : options_(std::move(options)) {}

// Any report from TearDown is dropped here; it does nothing when the scene is not up.
CRoamScene::~CRoamScene()
{
    TearDown();
}

// Checks root, then CheckOwnNamespaces, then the four tools, then the cloud program, and returns
// the first failure; empty means the scene can be built.
std::string CRoamScene::Unavailable() const
{
    if (::geteuid() != 0)
        return "the scene needs root for its namespaces";
    if (const std::string why = CheckOwnNamespaces(); !why.empty())
        return "the scene refuses to run: " + why;
    for (const char* tool : {"ip", "nsenter", "sysctl", "openssl"})
        if (Which(tool).empty())
            return std::string("the tool ") + tool + " is not installed (scripts/setup installs it)";
    if (::access(options_.cloudProgram.c_str(), X_OK) != 0)
        return "zarv-cloud is not at " + options_.cloudProgram.string();
    return {};
}

// A scratch folder that does not exist yet is accepted and created by MakeFiles. If is_empty
// fails, it reports false, so the folder is refused. up_ is set before Build because TearDown does
// nothing unless up_ is set, and it must undo a partial build.
std::string CRoamScene::SetUp()
{
    if (up_)
        return "the scene is already set up";
    if (std::string why = Unavailable(); !why.empty())
        return why;
    std::error_code ec;
    if (options_.dir.empty() || (fs::exists(options_.dir) && !fs::is_empty(options_.dir, ec)))
        return "the scene needs an empty scratch folder, not '" + options_.dir.string() + "'";
    up_ = true;
    const std::string problems = Build();
    if (!problems.empty()) {
        const std::string left = TearDown();
        return problems + (left.empty() ? "" : "while undoing: " + left);
    }
    return {};
}

// Each step stops at its first failure and returns the message; SetUp then tears down whatever
// already exists.
std::string CRoamScene::Build()
{
    if (std::string e = MakeFiles(); !e.empty())
        return e;
    if (std::string e = MakePki(); !e.empty())
        return e;

    holders_ = std::make_unique<Holders>();
    const fs::path resolv = ResolvConf();
    const fs::path rootResolv = MachineRoot() / "etc" / "resolv.conf";
    const fs::path passwd = options_.dir / "etc" / "passwd";
    const fs::path group = options_.dir / "etc" / "group";
    // The agent holder gets both a network and a mount namespace. Its bind mounts lay the scene's
    // resolv.conf over both /etc and MachineRoot's copy, so Roam's later rewrite of ResolvConf()
    // shows through at both paths without remounting. The first failing mount ends the function,
    // and its message becomes the holder's Status().
    holders_->agent = std::make_unique<NamespaceHolder>(CLONE_NEWNET | CLONE_NEWNS, [=]() -> std::string {
        // sysfs shows the links of the namespace that mounts it; the files are the agent's own.
        if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            return std::string("mounting sysfs: ") + std::strerror(errno) + "\n";
        for (const auto& [from, to] : {std::pair<fs::path, fs::path>{resolv, "/etc/resolv.conf"},
                                       {resolv, rootResolv},
                                       {passwd, "/etc/passwd"},
                                       {group, "/etc/group"}})
            if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return "bind-mounting " + from.string() + " over " + to.string() + ": " + std::strerror(errno) + "\n";
        return {};
    });
    // An empty Status() means the holder is running; anything else aborts Build.
    if (!holders_->agent->Status().empty())
        return "agent namespace: " + holders_->agent->Status();
    holders_->cloud = std::make_unique<NamespaceHolder>(CLONE_NEWNET);
    if (!holders_->cloud->Status().empty())
        return "cloud namespace: " + holders_->cloud->Status();
    for (const auto& net : RoamNetworks()) {
        holders_->routers.push_back(std::make_unique<NamespaceHolder>(CLONE_NEWNET));
        if (!holders_->routers.back()->Status().empty())
            return net.name + " namespace: " + holders_->routers.back()->Status();
    }
    // Inodes are taken while the holders live, in agent, cloud, routers order, so TearDown can
    // look for stray processes in these namespaces.
    namespaceIds_.clear();
    for (const NamespaceHolder* h : {holders_->agent.get(), holders_->cloud.get()})
        namespaceIds_.push_back(NetNamespaceOf(h->Pid()));
    for (const auto& r : holders_->routers)
        namespaceIds_.push_back(NetNamespaceOf(r->Pid()));

    if (std::string e = MakeLinks(); !e.empty())
        return e;
    return StartClouds();
}

// create_directories returns false for a folder that already exists, so only a set error code
// counts as failure.
std::string CRoamScene::MakeFiles()
{
    std::error_code ec;
    for (const fs::path& d : {options_.dir / "etc", options_.dir / "cloud", LogDir(), MachineRoot() / "etc",
                              MachineRoot() / "var" / "lib" / "zarv-platform" / "roots",
                              MachineRoot() / "var" / "lib" / "Ostrel Cloud Zarv",
                              MachineRoot() / "home" / options_.user})
        if (!fs::create_directories(d, ec) && ec)
            return "making " + d.string() + ": " + ec.message();

    // The machine's accounts plus the test user, who exists nowhere else.
    const std::string id = std::to_string(options_.uid);
    // The machine's passwd and group files are copied, and a missing final newline is added before
    // the test user's entry so it does not join the last line.
    std::string passwd = ReadText("/etc/passwd");
    std::string group = ReadText("/etc/group");
    if (!passwd.empty() && passwd.back() != '\n')
        passwd += "\n";
    if (!group.empty() && group.back() != '\n')
        group += "\n";
    // The test user's uid is used both as its uid and as its group id, matching the group entry
    // below and the chown of its home.
    passwd += options_.user + ":x:" + id + ":" + id + ":Zarv Test User:/home/" + options_.user + ":/bin/sh\n";
    group += options_.user + ":x:" + id + ":\n";
    // resolv.conf holds a placeholder until the first Roam. MachineRoot's resolv.conf is created
    // empty so the agent holder has a file to bind-mount over.
    if (!WriteText(options_.dir / "etc" / "passwd", passwd) || !WriteText(options_.dir / "etc" / "group", group) ||
        !WriteText(ResolvConf(), "# no network yet\n") || !WriteText(MachineRoot() / "etc" / "resolv.conf", ""))
        return "writing the scene's /etc files in " + options_.dir.string();
    if (::chown((MachineRoot() / "home" / options_.user).c_str(), options_.uid, options_.uid) != 0)
        return "handing the test user's home over: " + std::string(std::strerror(errno));

    // A configuration that points the agent at this scene; the demo may write its own.
    const RoamNetwork& office = *FindRoamNetwork("office");
    // The RPC port written here is the one StartClouds gives an https listener on the cloud host,
    // and the resolver is one of the cloud's loopback addresses.
    const std::string config =
        "[ApplicationSettings]\nLogDebug=true\nStopUnbound=false\nTestMode=true\n"
        "[OSNServerInfoSection]\nRPCPort=7771\nLocationKey=\nOSNServerUrl=https://" +
        std::string(RoamCloudAddresses::kHost) + "\n[BypassIPs]\nIPList=" + office.agent +
        "\n[UnboundInfoSection]\nDNSResolver=" + RoamCloudAddresses::kResolver + "\n";
    if (!WriteText(MachineRoot() / "var" / "lib" / "Ostrel Cloud Zarv" / "config.ini", config))
        return "writing config.ini";
    return {};
}

// Writes the CA and server extension files, then runs openssl to make a self-signed P-256 CA, a
// server key and request, and a server certificate signed by the CA. The certificate's names cover
// the cloud host name and both host addresses. A DER copy of the CA goes to CaDer().
std::string CRoamScene::MakePki()
{
    const fs::path d = options_.dir / "cloud";
    const auto at = [&d](const char* name) { return (d / name).string(); };
    if (!WriteText(d / "ca.cnf", "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3_ca\n[dn]\n"
                                 "CN = Zarv Scene CA\n[v3_ca]\nbasicConstraints = critical,CA:TRUE\n"
                                 "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n") ||
        !WriteText(d / "server.ext", std::string("[v3]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                                                 "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:") +
                                         RoamCloudAddresses::kHost + ",IP:" + RoamCloudAddresses::kHostA + ",IP:" +
                                         RoamCloudAddresses::kHostB + "\n"))
        return "writing the certificate requests";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-config", at("ca.cnf"), "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "30"},
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         at("server.key"), "-out", at("server.csr"), "-subj", std::string("/CN=") + RoamCloudAddresses::kHost},
        {"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
         "-CAcreateserial", "-days", "30", "-extfile", at("server.ext"), "-extensions", "v3", "-out", at("server.pem")},
        {"openssl", "x509", "-in", at("ca.pem"), "-outform", "DER", "-out", CaDer().string()},
    };
    // The steps depend on each other's files, so they run in order and the first failure stops the
    // rest.
    for (const auto& step : steps)
        if (std::string e = Tool(step); !e.empty())
            return e;
    std::error_code ec;
    // The CA PEM goes into MachineRoot's roots folder, and the DER copy is made only if that
    // succeeded. copy_file without options fails when the target already exists.
    fs::copy_file(d / "ca.pem", MachineRoot() / "var" / "lib" / "zarv-platform" / "roots" / "zarv-scene-ca.pem", ec);
    if (!ec)
        fs::copy_file(CaDer(), MachineRoot() / "var" / "lib" / "Ostrel Cloud Zarv" / "ca.der", ec);
    return ec ? "installing the scene's CA: " + ec.message() : std::string();
}

// The router holder is found by the network's position in RoamNetworks(); before the holders
// exist, or for a foreign network, a message line is returned instead.
std::string CRoamScene::InRouter(const RoamNetwork& net, const std::vector<std::string>& argv) const
{
    for (size_t i = 0; i < RoamNetworks().size(); ++i)
        if (RoamNetworks()[i].name == net.name && holders_ && i < holders_->routers.size())
            return Tool(Join(holders_->routers[i]->Enter(), argv));
    return "no router namespace for " + net.name + "\n";
}

// Like InRouter and InAgentTool, this returns an empty string on success and a Tool-style line
// otherwise.
std::string CRoamScene::InCloud(const std::vector<std::string>& argv) const
{
    return holders_ && holders_->cloud ? Tool(Join(holders_->cloud->Enter(), argv)) : "no cloud namespace\n";
}

std::string CRoamScene::InAgentTool(const std::vector<std::string>& argv) const
{
    return holders_ && holders_->agent ? Tool(Join(holders_->agent->Enter(), argv)) : "no agent namespace\n";
}

// For each network, the agent namespace creates a veth named after the network, with its peer
// "lan" moved into the router. The router then creates "wan", with its peer "to-<name>" moved into
// the cloud. The router defaults to its cloud end and forwards, and the cloud routes the network's
// subnet back through that router, so agent traffic reaches the cloud untranslated.
std::string CRoamScene::MakeLinks()
{
    std::string problems;
    for (const std::string& a : kCloudAddresses)
        problems += InCloud({"ip", "addr", "add", a + "/32", "dev", "lo"});
    // The cloud's loopback failures are still in problems, so the check at the end of the first
    // network's pass stops there.
    for (size_t i = 0; i < RoamNetworks().size(); ++i) {
        const RoamNetwork& net = RoamNetworks()[i];
        const std::string router = std::to_string(holders_->routers[i]->Pid());
        const std::string cloud = std::to_string(holders_->cloud->Pid());
        // The agent's link; its router's end stays down until the agent roams there.
        problems += InAgentTool({"ip", "link", "add", net.name, "type", "veth", "peer", "name", "lan", "netns", router});
        problems += InAgentTool({"ip", "addr", "add", net.agent + "/24", "dev", net.name});
        problems += InAgentTool({"ip", "link", "set", net.name, "up"});
        problems += InRouter(net, {"ip", "addr", "add", net.router + "/24", "dev", "lan"});
        // The router's link to the cloud, routed both ways, no NAT.
        problems += InRouter(net, {"ip", "link", "add", "wan", "type", "veth", "peer", "name", "to-" + net.name,
                                   "netns", cloud});
        problems += InRouter(net, {"ip", "addr", "add", net.wanRouter + "/24", "dev", "wan"});
        problems += InRouter(net, {"ip", "link", "set", "wan", "up"});
        // Without forwarding the router would drop packets moving between lan and wan.
        problems += InRouter(net, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
        problems += InRouter(net, {"ip", "route", "add", "default", "via", net.wanCloud});
        problems += InCloud({"ip", "addr", "add", net.wanCloud + "/24", "dev", "to-" + net.name});
        problems += InCloud({"ip", "link", "set", "to-" + net.name, "up"});
        problems += InCloud({"ip", "route", "add", net.subnet, "via", net.wanRouter});
        if (!problems.empty())
            return problems;
    }
    return problems;
}

// Writes the main cloud scenario and starts the cloud program in the cloud namespace. It then
// writes a DNS-only scenario for each router and starts another cloud program there, listening on
// the router's address. Each start waits for the process to report READY.
std::string CRoamScene::StartClouds()
{
    const fs::path d = options_.dir / "cloud";
    // Only the home and cafe subnets get location entries, home with a key, id and accepted
    // registration, cafe with status 404. The wildcard account maps to the test user and uid.
    const std::string cloudScenario =
        Hosts(nullptr) + R"(, "listeners": [
          {"protocol": "http", "address": ")" + std::string(RoamCloudAddresses::kTestPage) + R"(", "port": 80},
          {"protocol": "dns", "address": ")" + RoamCloudAddresses::kHostA + R"(", "port": 53},
          {"protocol": "dns", "address": ")" + RoamCloudAddresses::kHostB + R"(", "port": 53},
          {"protocol": "dns", "address": ")" + RoamCloudAddresses::kResolver + R"(", "port": 53},
          {"protocol": "http", "address": ")" + RoamCloudAddresses::kHostA + R"(", "port": 80},
          {"protocol": "https", "address": ")" + RoamCloudAddresses::kHostA + R"(", "port": 443},
          {"protocol": "https", "address": ")" + RoamCloudAddresses::kHostA + R"(", "port": 7771}],
        "locations": [
          {"network": ")" + FindRoamNetwork("home")->subnet + R"(", "key": ")" + RoamCloudAddresses::kHomeKey +
        R"(", "id": )" + std::to_string(RoamCloudAddresses::kHomeId) + R"(, "status": 200, "registration": "accept"},
          {"network": ")" + FindRoamNetwork("cafe")->subnet + R"(", "status": 404}],
        "accounts": [{"upn": "*", "name": ")" + options_.user + R"(", "id": )" + std::to_string(options_.uid) + R"(}],
        "tls": {"cert": ")" + (d / "server.pem").string() + R"(", "key": ")" + (d / "server.key").string() + R"("}})";
    if (!WriteText(d / "scenario.json", cloudScenario))
        return "writing the cloud's scenario";

    // The record is added to processes_ before the start, so StartRecorded fills it in place. A
    // failed start leaves pid 0, which WriteProcessList, Processes and TearDown skip.
    processes_.emplace_back();
    if (std::string e = StartRecorded("cloud", holders_->cloud->NsPath("net"),
                                      {options_.cloudProgram.string(), "--scenario", (d / "scenario.json").string(),
                                       "--log", CloudLog().string(), "--control", CloudControlSocket().string()},
                                      LogDir() / "cloud.out", processes_.back());
        !e.empty())
        return e;
    for (size_t i = 0; i < RoamNetworks().size(); ++i) {
        const RoamNetwork& net = RoamNetworks()[i];
        const fs::path scenario = d / (net.name + "-dns.json");
        if (!WriteText(scenario, Hosts(&net) + R"(, "listeners": [{"protocol": "dns", "address": ")" + net.router +
                                     R"(", "port": 53}]})"))
            return "writing the " + net.name + " DNS scenario";
        processes_.emplace_back();
        if (std::string e = StartRecorded(net.name + "-dns", holders_->routers[i]->NsPath("net"),
                                          {options_.cloudProgram.string(), "--scenario", scenario.string(), "--log",
                                           (LogDir() / (net.name + "-dns.log")).string()},
                                          LogDir() / (net.name + "-dns.out"), processes_.back());
            !e.empty())
            return e;
    }
    return {};
}

// nsenter's absolute path is looked up once for the whole run, as the detached start does no PATH
// search. The exit record file is named after the role under the scene's cloud folder. A nonzero
// rc is an errno value, shown with strerror.
std::string CRoamScene::StartRecorded(const std::string& role, const std::string& netns,
                                      const std::vector<std::string>& argv, const fs::path& output, Process& record)
{
    static const std::string nsenter = Which("nsenter");
    record.role = role;
    record.exitRecord = options_.dir / "cloud" / (role + ".exit");
    std::vector<std::string> full = {nsenter, "--net=" + netns, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t supervisor = 0;
    // nsenter enters the network namespace and then becomes the program: the pid is the program's.
    if (const int rc = zarv::platform::linuxos::SpawnDetached(full, output.string(), record.exitRecord.string(),
                                                               record.pid, supervisor);
        rc != 0) {
        record.pid = 0;
        return "starting " + role + ": " + std::strerror(rc) + "\n";
    }
    // Read right after the start; if the process already died this is 0, and EndRecorded later
    // treats it as gone.
    record.startTime = StartTimeOf(record.pid);
    // The record file is rewritten before the readiness wait, so a process that hangs is still
    // listed for EndLeftovers.
    WriteProcessList();
    return WaitReady(output, record);
}

std::string CRoamScene::WaitReady(const fs::path& output, const Process& record) const
{
    // Polls the output every 20 ms for a "READY" line. It fails early once the exit record exists,
    // or after kReadyLimit, quoting up to 500 characters of the output.
    const auto deadline = Clock::now() + kReadyLimit;
    for (;;) {
        const std::string said = ReadText(output);
        if (said.find("READY\n") != std::string::npos)
            return {};
        if (fs::exists(record.exitRecord) || Clock::now() > deadline)
            return record.role + " did not become ready: " + said.substr(0, 500) + "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One "<role> <pid> <start time>" line per live record, for example "cloud 4242 918273"; the
// format is what EndLeftovers parses. A failed write is ignored.
void CRoamScene::WriteProcessList() const
{
    std::string text;
    for (const auto& p : processes_)
        if (p.pid > 0)
            text += p.role + " " + std::to_string(p.pid) + " " + std::to_string(p.startTime) + "\n";
    WriteText(options_.dir / "processes", text);
}

// "<role> <pid>" for each started process, in start order.
std::vector<std::string> CRoamScene::Processes() const
{
    std::vector<std::string> list;
    for (const auto& p : processes_)
        if (p.pid > 0)
            list.push_back(p.role + " " + std::to_string(p.pid));
    return list;
}

// Reads the link's carrier flag from the agent's own sysfs mount through RunInAgent, until it
// reads "1" or "0" as asked. A failing read just keeps polling until kCarrierLimit.
std::string CRoamScene::WaitCarrier(const std::string& link, bool up) const
{
    const auto deadline = Clock::now() + kCarrierLimit;
    for (;;) {
        const auto r = RunInAgent({"cat", "/sys/class/net/" + link + "/carrier"}, std::chrono::milliseconds(kToolLimitMs));
        if (r.Succeeded() && r.output == (up ? "1\n" : "0\n"))
            return {};
        if (Clock::now() > deadline)
            return "the carrier of " + link + " did not turn " + (up ? "on" : "off") + "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string CRoamScene::Roam(const std::string& network)
{
    const RoamNetwork* target = FindRoamNetwork(network);
    if (target == nullptr)
        return "no network called '" + network + "' (office, home, cafe)";
    if (!up_ || !holders_)
        return "the scene is not set up";
    std::string problems;
    // Off first, so the agent is never on two networks at once.
    for (const auto& net : RoamNetworks())
        if (net.name != network)
            problems += InRouter(net, {"ip", "link", "set", "lan", "down"});
    for (const auto& net : RoamNetworks())
        if (net.name != network && problems.empty())
            problems += WaitCarrier(net.name, false);
    // "replace" works whether or not Offline deleted this route.
    problems += InRouter(*target, {"ip", "route", "replace", "default", "via", target->wanCloud});
    problems += InRouter(*target, {"ip", "link", "set", "lan", "up"});
    if (problems.empty())
        problems += WaitCarrier(network, true);
    // What a DHCP client does once it has its lease.
    problems += InAgentTool({"ip", "route", "replace", "default", "via", target->router, "dev", network});
    if (problems.empty() && !WriteText(ResolvConf(), NetworkResolvConf(*target)))
        problems += "rewriting " + ResolvConf().string() + "\n";
    current_ = network;
    offline_ = false;
    return problems;
}

// Only the current router's default route to the cloud is removed, so the agent stays linked to
// its router but cannot reach the cloud; offline_ is set only if the deletion succeeded. The next
// Roam puts the route back.
std::string CRoamScene::Offline()
{
    const RoamNetwork* net = FindRoamNetwork(current_);
    if (net == nullptr)
        return "the agent is on no network yet";
    std::string problems = InRouter(*net, {"ip", "route", "del", "default"});
    offline_ = problems.empty();
    return problems;
}

// Before SetUp this returns a not-started result with ESRCH. The command runs through the agent
// holder's Enter() prefix, with OSN_ZARV_ROOT set to MachineRoot.
zarv::platform::ProcessResult CRoamScene::RunInAgent(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds limit, bool capture) const
{
    if (!holders_ || !holders_->agent)
        return zarv::platform::ProcessResult::NotStarted(ESRCH, "the scene is not set up");
    auto full = holders_->agent->Enter();
    full.insert(full.end(), {"env", "OSN_ZARV_ROOT=" + MachineRoot().string()});
    full.insert(full.end(), argv.begin(), argv.end());
    return RunTool(full, limit, capture);
}

// Enters both the agent's network and mount namespaces, so the program sees the bind-mounted /etc
// files. The result is 0 or an errno-style code. The record is copied into processes_, so TearDown
// ends it, newest first. Unlike StartRecorded, there is no READY wait.
int CRoamScene::StartInAgent(const std::string& role, const std::vector<std::string>& argv, const fs::path& output,
                             pid_t& pid)
{
    if (!holders_ || !holders_->agent)
        return ESRCH;
    static const std::string nsenter = Which("nsenter");
    static const std::string env = Which("env");
    Process record;
    record.role = role;
    record.exitRecord = options_.dir / "cloud" / (role + ".exit");
    std::vector<std::string> full = {nsenter, "--net=" + holders_->agent->NsPath("net"),
                                     "--mount=" + holders_->agent->NsPath("mnt"), "--", env,
                                     "OSN_ZARV_ROOT=" + MachineRoot().string()};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t supervisor = 0;
    const int rc = zarv::platform::linuxos::SpawnDetached(full, output.string(), record.exitRecord.string(),
                                                           record.pid, supervisor);
    if (rc != 0)
        return rc;
    record.startTime = StartTimeOf(record.pid);
    pid = record.pid;
    processes_.push_back(record);
    WriteProcessList();
    // The pid is nsenter's until it has switched namespaces and executed the program; callers
    // look at the process right away, so return once it is inside (or gone).
    struct stat agentNet {};
    // Waits up to 500 polls of 10 ms, about 5 s. It stops once the pid's ns/net inode equals the
    // agent's, or when its /proc entry is gone. If the agent's namespace cannot be stat'ed, it
    // returns without waiting.
    if (::stat(holders_->agent->NsPath("net").c_str(), &agentNet) == 0) {
        const std::string own = "/proc/" + std::to_string(pid) + "/ns/net";
        for (int i = 0; i < 500; ++i) {
            struct stat now {};
            if (::stat(own.c_str(), &now) != 0 || now.st_ino == agentNet.st_ino)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return 0;
}

// Runs "<cloudProgram> ctl <socket> <words>" in the calling process's own namespaces; it reaches
// the cloud only through the control socket file. Trailing newlines are trimmed from stdout plus
// stderr, and when nothing was printed the launcher's problem text is returned.
std::string CRoamScene::CloudControl(const std::vector<std::string>& words) const
{
    auto argv = std::vector<std::string>{options_.cloudProgram.string(), "ctl", CloudControlSocket().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto r = RunTool(argv, std::chrono::milliseconds(kToolLimitMs));
    std::string reply = r.output + r.errorOutput;
    while (!reply.empty() && reply.back() == '\n')
        reply.pop_back();
    return reply.empty() ? r.problem : reply;
}

namespace {

// Ends one recorded process: SIGTERM, then SIGKILL when it outstays its limit. A pid that now
// names another process (a different start time) is left alone.
std::string EndRecorded(const std::string& role, pid_t pid, uint64_t startTime)
{
    // A start time of 0 never counts as alive, so an unknown or already-dead process is never
    // signalled; a pid reused by another process fails the start-time check and is left alone.
    const auto alive = [&] { return startTime != 0 && StartTimeOf(pid) == startTime; };
    if (alive())
        ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + kEndLimit;
    while (alive() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!alive())
        return {};
    ::kill(pid, SIGKILL);
    const auto killDeadline = Clock::now() + kEndLimit;
    while (alive() && Clock::now() < killDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return role + " (" + std::to_string(pid) + ") did not end on SIGTERM and was killed\n";
}

} // namespace

// Ends every process listed in a scene folder's record file, such as one left by an earlier run
// that did not tear down. Lines that do not parse, or have a pid of 1 or less, are reported and
// not signalled. kill with 0 or a negative pid signals whole process groups, and 1 is init. The
// file is emptied afterwards even when some ends reported problems.
std::string CRoamScene::EndLeftovers(const fs::path& dir)
{
    std::istringstream lines(ReadText(dir / "processes"));
    std::string problems;
    std::vector<std::string> kept;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string role;
        long long pid = 0;
        unsigned long long start = 0;
        if (!(words >> role >> pid >> start) || pid <= 1) {
            problems += "not a process record: " + line + "\n";
            continue;
        }
        problems += EndRecorded(role, static_cast<pid_t>(pid), start);
    }
    if (!WriteText(dir / "processes", ""))
        problems += "cannot empty " + (dir / "processes").string() + "\n";
    return problems;
}

// up_ is cleared first, so a second call, or the destructor after a failed SetUp, returns at once.
// Processes end newest first, so programs started in the agent and the router DNS servers end
// before the cloud.
std::string CRoamScene::TearDown()
{
    if (!up_)
        return {};
    up_ = false;
    std::string problems;
    // The recorded processes, newest first.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        if (it->pid > 0)
            problems += EndRecorded(it->role, it->pid, it->startTime);
        it->pid = 0;
    }
    processes_.clear();
    WriteProcessList();

    // Whatever still lives in the namespaces was started by nobody who recorded it: said, not killed.
    for (const auto& left : ProcessesIn(namespaceIds_)) {
        bool holder = false;
        if (holders_)
            for (const NamespaceHolder* h : {holders_->agent.get(), holders_->cloud.get()})
                holder = holder || (h != nullptr && left.rfind(std::to_string(h->Pid()) + " ", 0) == 0);
        if (holders_)
            for (const auto& r : holders_->routers)
                holder = holder || left.rfind(std::to_string(r->Pid()) + " ", 0) == 0;
        if (!holder)
            problems += "an unrecorded process is still in the scene: " + left + "\n";
    }
    // Holders end only after the processes inside their namespaces, and then the roaming state is
    // reset.
    if (holders_)
        problems += holders_->End();
    holders_.reset();
    current_.clear();
    offline_ = false;
    return problems;
}

} // namespace zarv::testbed
