#pragma once
// The roaming scene: a small world of network namespaces in which the agent roams between three
// networks and reaches zarv-cloud, never touching the machine's own network or DNS.
//
//   agent (network + mount)          office / home / cafe (routers)       cloud
//   link "office" 10.11.0.100/24 --- lan 10.11.0.1, DNS  wan 172.30.1.2 --- to-office 172.30.1.1
//   link "home"   10.12.0.100/24 --- lan 10.12.0.1, DNS  wan 172.30.2.2 --- to-home   172.30.2.1
//   link "cafe"   10.13.0.100/24 --- lan 10.13.0.1, DNS  wan 172.30.3.2 --- to-cafe   172.30.3.1
//                                                                          192.0.2.80 (test page)
//                                                                          198.51.100.10/.11 (zarv.example)
//                                                                          198.51.100.53 (resolver)
// The routers forward without NAT, so the cloud sees the agent's address on the network it is
// on as the external one. Each router runs a DNS server (zarv-cloud answering its own marker
// for every name, and zarv.example with the cloud's addresses). The cloud knows "home" (key
// with 200) and not "cafe" (404); "office" is the protected network, its agent address is on
// the machine's BypassIPs. The agent's namespace has its own /etc/resolv.conf (the machine
// root's etc/resolv.conf too), /etc/passwd and /etc/group (with the test user), and sysfs.
//
// Roaming to a network turns the carrier of its link on and of the others off, points the
// default route at its router and rewrites resolv.conf to its DNS server, as a DHCP client
// would. Going offline keeps the network up and removes its router's route to the cloud.
//
// The scene runs only in network and mount namespaces of its own (SetUp refuses otherwise).
// Its processes (namespace holders, zarv-cloud instances, whatever StartInAgent starts) are
// recorded when started and ended by their recorded pid at TearDown. Use from one thread.
#include "platform/ProcessLauncher.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zarv::testbed {

struct RoamNetwork {
    std::string name;      // also the agent's link name
    std::string subnet;    // "10.12.0.0/24"
    std::string router;    // the router's address, its DNS server and the agent's gateway
    std::string agent;     // the agent's address on this network
    std::string marker;    // what this network's DNS server answers for every other name
    std::string wanRouter; // the router's end of its link to the cloud
    std::string wanCloud;  // the cloud's end
};

// "office", "home", "cafe", in that order.
const std::vector<RoamNetwork>& RoamNetworks();
// The network called `name`, or null.
const RoamNetwork* FindRoamNetwork(const std::string& name);

struct RoamCloudAddresses {
    static constexpr const char* kHost = "zarv.example";
    static constexpr const char* kHostA = "198.51.100.10"; // DNS ("-.-"), HTTP, HTTPS, RPC 7771
    static constexpr const char* kHostB = "198.51.100.11"; // DNS
    static constexpr const char* kResolver = "198.51.100.53"; // the filtering resolver (DNSResolver)
    static constexpr const char* kMarker = "203.0.113.77";    // what the filtering resolver answers
    static constexpr const char* kTestPage = "192.0.2.80";    // the connection test address
    static constexpr const char* kHomeKey = "K-HOME";
    static constexpr long long kHomeId = 12;
};

struct RoamSceneOptions {
    std::filesystem::path dir;          // scratch folder for everything (made when missing; must be empty)
    std::filesystem::path cloudProgram; // the zarv-cloud executable
    std::string user = "zarvtest";      // the test user, only in the scene's /etc/passwd
    uint32_t uid = 4242;
};

class CRoamScene {
public:
    explicit CRoamScene(RoamSceneOptions options);
    ~CRoamScene(); // TearDown
    CRoamScene(const CRoamScene&) = delete;
    CRoamScene& operator=(const CRoamScene&) = delete;

    // Why the scene cannot be built by this process (not root, not in namespaces of its own,
    // a tool or zarv-cloud missing); empty when it can.
    std::string Unavailable() const;

    // Builds the scene with no network connected. Empty when it is up; otherwise what failed,
    // and everything made so far is removed again.
    std::string SetUp();
    // Connects `network` and disconnects the others; also brings its route to the cloud back.
    std::string Roam(const std::string& network);
    // The current network loses its route to the cloud; it stays connected.
    std::string Offline();
    // Ends every recorded process and removes the namespaces and links. Empty when nothing was
    // left behind; otherwise what was (processes nobody recorded still in the agent's namespace,
    // say). Harmless twice.
    std::string TearDown();

    // Runs a program inside the agent's namespaces with OSN_ZARV_ROOT set to the machine root.
    zarv::platform::ProcessResult RunInAgent(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                             bool capture = true) const;
    // Starts a long-lived program there (argv[0] an absolute path), its output appended to
    // `output`; recorded and ended at TearDown. 0 and the pid, or the errno of the failed step.
    int StartInAgent(const std::string& role, const std::vector<std::string>& argv,
                     const std::filesystem::path& output, pid_t& pid);
    // Runs `zarv-cloud ctl` against the cloud: its reply line, or why there was none.
    std::string CloudControl(const std::vector<std::string>& words) const;

    // The network the agent is on ("" before the first roam) and whether it is offline.
    const std::string& Current() const { return current_; }
    bool IsOffline() const { return offline_; }

    const std::filesystem::path& Dir() const { return options_.dir; }
    std::filesystem::path MachineRoot() const { return options_.dir / "root"; }
    // The agent's resolv.conf, seen from outside. Inside the agent's namespaces it is bind-mounted
    // over both /etc/resolv.conf and the machine root's etc/resolv.conf: mount points, so every
    // writer rewrites it in place and both names always show the same file.
    std::filesystem::path ResolvConf() const { return options_.dir / "etc" / "resolv.conf"; }
    // The scene's own logs: cloud.log (every cloud exchange with its source), <network>-dns.log.
    std::filesystem::path LogDir() const { return options_.dir / "log"; }
    std::filesystem::path CloudLog() const { return LogDir() / "cloud.log"; }
    std::filesystem::path CloudControlSocket() const { return options_.dir / "cloud" / "ctl.sock"; }
    // The scene's CA (DER), which the machine root trusts and deploys.
    std::filesystem::path CaDer() const { return options_.dir / "cloud" / "ca.der"; }
    // What resolv.conf holds on `network` before the agent changes anything.
    static std::string NetworkResolvConf(const RoamNetwork& network);

    // After a scene's owner died without tearing down (killed, say): ends the processes recorded
    // in `dir`'s process list that still run (same pid, same start time). The namespace holders
    // died with the owner; the namespaces go with the last of these. Empty when all ended.
    static std::string EndLeftovers(const std::filesystem::path& dir);

    // The recorded processes still to be ended, "<role> <pid>" each (for the curious and tests).
    std::vector<std::string> Processes() const;
    // The network namespaces' identities (inode numbers), to tell later that none is left.
    std::vector<ino_t> NamespaceIds() const { return namespaceIds_; }

private:
    struct Process;
    class Holders;
    std::string Build();
    std::string MakeFiles();
    std::string MakePki();
    std::string MakeLinks();
    std::string StartClouds();
    std::string StartRecorded(const std::string& role, const std::string& netns, const std::vector<std::string>& argv,
                              const std::filesystem::path& output, Process& record);
    std::string WaitReady(const std::filesystem::path& output, const Process& record) const;
    std::string InRouter(const RoamNetwork& net, const std::vector<std::string>& argv) const;
    std::string InCloud(const std::vector<std::string>& argv) const;
    std::string InAgentTool(const std::vector<std::string>& argv) const;
    std::string WaitCarrier(const std::string& link, bool up) const;
    void WriteProcessList() const;

    RoamSceneOptions options_;
    std::unique_ptr<Holders> holders_;
    std::vector<Process> processes_;
    std::vector<ino_t> namespaceIds_;
    std::string current_;
    bool offline_ = false;
    bool up_ = false;
};

} // namespace zarv::testbed
