// The roaming scene for real: set up inside namespaces of the test's own, roaming between its
// networks as the agent sees them (carrier, resolv.conf, each network's DNS server, the cloud's
// view of the agent's address), going offline, switching cloud faults, and a teardown that
// leaves no process and no namespace behind. Also the zarv-scene program around it.
#include "support/Namespaces.h"
#include "support/RunLimited.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "testbed/RoamScene.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zarv::testbed::CRoamScene;
using zarv::testbed::FindRoamNetwork;
using zarv::testbed::RoamCloudAddresses;
using zarv::testbed::RoamNetwork;

// The programs under test, zarv-cloud and zarv-scene, are taken from this build directory.
const fs::path kBuild = ZARV_BINARY_DIR;
// Upper bound for each tool run inside the agent's namespace by the helpers below.
constexpr auto kToolLimit = std::chrono::seconds(60);

// The tool's standard output, or "FAILED(<how>)" when it did not succeed.
std::string Agent(const CRoamScene& scene, const std::vector<std::string>& argv)
{
    const auto r = scene.RunInAgent(argv, kToolLimit);
    // Folding a failure into the returned text lets callers compare one string with the expected
    // output. Any expected value that does not start with "FAILED(" turns a failed run into a
    // mismatch, and the offline test uses that prefix to recognise a refused exchange.
    if (!r.Succeeded())
        return "FAILED(" + std::to_string(r.exitCode) + " " + r.problem + r.errorOutput + ")";
    return r.output;
}

std::string Dig(const CRoamScene& scene, const std::string& server, const std::string& name)
{
    // +short prints only the answer records, one per line, so an A record comes back as
    // "<address>\n" and no answer as an empty string. +time=3 with +tries=2 bounds how long an
    // unanswered query can hold the test.
    return Agent(scene, {"dig", "+short", "+time=3", "+tries=2", "@" + server, "-q", name});
}

std::string Hex(const std::string& address)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", a, b, c, d);
    return text;
}

// The location key exchange from the agent: "<status> <first line of the body>".
std::string Key(const CRoamScene& scene, const std::string& address)
{
    // -w appends the HTTP status after a newline, so the output is the body followed by
    // "\n<code>". The header carries the agent's address in hex after the "K-OLD" prefix.
    const std::string out = Agent(scene, {"curl", "-s", "--max-time", "30", "-w", "\n%{http_code}", "-H",
                                          "X-Vexal-Cmd: 17; v=\"K-OLD" + Hex(address) + "\"",
                                          std::string("http://") + RoamCloudAddresses::kHostA + "/"});
    // The status is whatever follows the last newline. With no newline at all, rfind gives npos
    // and npos + 1 wraps to 0, so the whole output is taken as the status. The body's first line
    // follows after a space, for example "404 unknown location".
    const std::string status = out.substr(out.rfind('\n') + 1);
    return status + " " + out.substr(0, out.find('\n'));
}

// Lines of `path` that start with `prefix`.
size_t LinesStarting(const fs::path& path, const std::string& prefix)
{
    std::istringstream in(zarv::test::ReadFileText(path));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// A process's network namespace is identified by the inode of its /proc ns link. The result is 0
// when the process is gone or the link cannot be read.
ino_t NetNamespaceOf(const std::string& pid)
{
    struct stat st {};
    return ::stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

// Pids of the processes in one of the network namespaces `ids`.
std::vector<std::string> ProcessesIn(const std::vector<ino_t>& ids)
{
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    // Entries that are not all digits, such as "self", are skipped. A process that ends during the
    // scan reads as namespace 0 and so matches none of the ids.
    while (proc != nullptr) {
        const dirent* e = ::readdir(proc);
        if (e == nullptr)
            break;
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        for (const ino_t id : ids)
            if (NetNamespaceOf(pid) == id)
                found.push_back(pid);
    }
    if (proc != nullptr)
        ::closedir(proc);
    return found;
}

// Each test gets a temporary directory and a holder of fresh network and mount namespaces. The
// scene runs inside them, so its links and mounts never touch the machine's own.
class RoamSceneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips happen in this order: no root, then a missing tool, then namespaces the kernel
        // cannot create. Only after all three pass is a non-empty status a real failure.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the scene needs root for its namespaces";
        for (const char* tool : {"dig", "curl", "getent"})
            if (!zarv::test::RunLimited({"sh", "-c", std::string("command -v ") + tool}, 20000).Succeeded())
                GTEST_SKIP() << "the tool " << tool << " is not installed (scripts/setup installs it)";
        // Both kinds are needed, because the scene makes network links and mounts over
        // resolv.conf.
        outer_ = std::make_unique<zarv::test::NamespaceHolder>(CLONE_NEWNET | CLONE_NEWNS);
        if (outer_->Unsupported())
            GTEST_SKIP() << outer_->Status();
        ASSERT_EQ(outer_->Status(), "");
    }

    void TearDown() override
    {
        // outer_ stays null when SetUp skipped before creating it. Otherwise ending the holder
        // must return 0.
        if (outer_) {
            EXPECT_EQ(outer_->End(), 0);
        }
    }

    // Runs `body` with a scene set up, in a child inside namespaces of the test's own; the scene
    // is torn down afterwards and what it left behind is a failure. The child's report.
    std::string InScene(const std::function<std::string(CRoamScene&, int reportFd)>& body)
    {
        // The scene keeps its files here. The dead-owner test reuses this same path to find the
        // leftovers after the child is gone.
        const fs::path dir = temp_.path() / "scene";
        return outer_->Run(
            [&](int fd) -> std::string {
                // Runs in the holder's child. If set-up fails, it returns at once without a
                // teardown. Otherwise teardown runs even when the body found problems, and
                // anything it left behind is appended to them.
                zarv::testbed::RoamSceneOptions options;
                options.dir = dir;
                options.cloudProgram = kBuild / "zarv-cloud";
                CRoamScene scene(options);
                if (std::string e = scene.SetUp(); !e.empty())
                    return "set-up: " + e;
                std::string problems = body(scene, fd);
                if (std::string left = scene.TearDown(); !left.empty())
                    problems += "teardown: " + left;
                return problems;
            },
            "DONE\n", 300000);
    }

    zarv::test::TempDir temp_;
    std::unique_ptr<zarv::test::NamespaceHolder> outer_;
};

TEST_F(RoamSceneTest, SetsUpAndTearsDownLeavingNothing)
{
    // The pids and namespace ids go to the report fd before any check, so the parent can still
    // verify them after the child and its namespaces are gone.
    const std::string report = InScene([](CRoamScene& scene, int fd) -> std::string {
        std::string text;
        // Each Processes() entry carries the pid after its first space, and only that part is
        // reported.
        for (const auto& p : scene.Processes())
            text += "PID " + p.substr(p.find(' ') + 1) + "\n";
        for (const ino_t id : scene.NamespaceIds())
            text += "NS " + std::to_string(id) + "\n";
        zarv::test::WriteAll(fd, text);
        std::string problems;
        if (scene.Processes().size() != 4)
            problems += "expected the cloud and three DNS servers, not " + std::to_string(scene.Processes().size()) + "\n";
        if (scene.NamespaceIds().size() != 5)
            problems += "expected five network namespaces\n";
        // Nobody is on a network yet.
        for (const auto& net : zarv::testbed::RoamNetworks())
            if (Agent(scene, {"cat", "/sys/class/net/" + net.name + "/carrier"}) != "0\n")
                problems += net.name + " has a carrier before any roam\n";
        // Both names of resolv.conf are mount points there, so a writer cannot replace one by rename.
        for (const std::string& name : {std::string("/etc/resolv.conf"), (scene.MachineRoot() / "etc" / "resolv.conf").string()})
            if (scene.RunInAgent({"mountpoint", "-q", name}, kToolLimit).exitCode != 0)
                problems += name + " is not a mount point in the agent's namespace\n";
        // The test user exists only inside the agent's namespace.
        if (const std::string id = Agent(scene, {"id", "-u", "zarvtest"}); id != "4242\n")
            problems += "the test user is missing in the agent's namespace: " + id + "\n";
        // The body tears down by itself here to check the result. The explicit call below and
        // InScene's own teardown afterwards are then repeat teardowns, and each must report
        // nothing.
        if (std::string left = scene.TearDown(); !left.empty())
            problems += "teardown: " + left;
        // The processes file in the scene directory must be emptied too, not only the in-memory
        // list.
        if (!scene.Processes().empty() || zarv::test::ReadFileText(scene.Dir() / "processes") != "")
            problems += "processes still recorded after teardown\n";
        if (std::string again = scene.TearDown(); !again.empty())
            problems += "a second teardown: " + again;
        return problems;
    });
    // Passing needs "OK\nDONE\n" in the report. The PID and NS lines the child wrote to the fd are
    // parsed from this same text below.
    ASSERT_NE(report.find("OK\nDONE\n"), std::string::npos) << report;

    std::vector<ino_t> ids;
    std::vector<pid_t> pids;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("NS ", 0) == 0)
            ids.push_back(std::stoull(line.substr(3)));
        if (line.rfind("PID ", 0) == 0)
            pids.push_back(std::stoi(line.substr(4)));
    }
    ASSERT_EQ(ids.size(), 5u) << report;
    ASSERT_EQ(pids.size(), 4u) << report;
    // Scanning /proc for any process in the five recorded namespaces also catches processes the
    // scene never recorded.
    EXPECT_EQ(ProcessesIn(ids), std::vector<std::string>{}) << "no process is left in the scene's namespaces";
    // kill with signal 0 only tests for existence. ESRCH means there is no such process, so every
    // recorded pid must be gone.
    for (const pid_t pid : pids)
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " still runs";
    // to-home is one of the scene's links. ip failing to show it from the test process means the
    // link did not escape the scene's namespaces.
    EXPECT_FALSE(zarv::test::RunLimited({"ip", "link", "show", "to-home"}, 20000).Succeeded())
        << "no scene link on the host";
}

TEST_F(RoamSceneTest, TearDownEndsRecordedProcessesAndNamesOthers)
{
    // A process the scene started and recorded must end at teardown. One it never recorded must be
    // named in the teardown's report but left running.
    const std::string report = InScene([](CRoamScene& scene, int fd) -> std::string {
        std::string problems;
        pid_t recorded = 0;
        // StartInAgent returns an errno value, 0 on success, and fills in the pid it recorded.
        if (const int rc = scene.StartInAgent("sleeper", {"/bin/sleep", "600"}, scene.LogDir() / "sleeper.out", recorded);
            rc != 0)
            return "StartInAgent: " + std::string(std::strerror(rc)) + "\n";
        // The first entry of NamespaceIds() is the agent's network namespace.
        if (NetNamespaceOf(std::to_string(recorded)) != scene.NamespaceIds().front())
            problems += "the recorded process is not in the agent's network namespace\n";
        // One the scene does not know of: started detached from inside, it outlives its starter.
        const auto started = scene.RunInAgent(
            {"sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!"}, kToolLimit);
        const std::string stray = started.output.substr(0, started.output.find('\n'));
        zarv::test::WriteAll(fd, "STRAY " + stray + "\nRECORDED " + std::to_string(recorded) + "\n");
        const std::string left = scene.TearDown();
        // The expected text names the stray's pid followed by its command in parentheses.
        if (left.find("an unrecorded process is still in the scene: " + stray + " (sleep)") == std::string::npos)
            problems += "the stray process was not named: " + left + "\n";
        // Any mention of the sleeper in the teardown's report means the recorded process needed
        // more than SIGTERM.
        if (left.find("sleeper") != std::string::npos)
            problems += "the recorded process did not end on SIGTERM: " + left + "\n";
        return problems;
    });
    std::string stray, recorded;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("STRAY ", 0) == 0)
            stray = line.substr(6);
        if (line.rfind("RECORDED ", 0) == 0)
            recorded = line.substr(9);
    }
    ASSERT_FALSE(stray.empty()) << report;
    // Not the scene's to end; the test ends what it made.
    EXPECT_EQ(::kill(std::stoi(stray), 0), 0) << "the stray process was left alone";
    ::kill(std::stoi(stray), SIGKILL);
    // The recorded process must be gone even though the child that owned the scene has already
    // exited.
    EXPECT_TRUE(::kill(std::stoi(recorded), 0) != 0 && errno == ESRCH) << "the recorded process ended";
    EXPECT_NE(report.find("OK\nDONE\n"), std::string::npos) << report;
}

TEST_F(RoamSceneTest, LeftoversOfADeadOwnerAreEndedByRecordedPid)
{
    // The body never returns. _exit ends the child mid-scene and skips InScene's teardown, so the
    // parent finds "DYING" in the report but no teardown.
    const std::string report = InScene([](CRoamScene& scene, int fd) -> std::string {
        std::string text;
        for (const auto& p : scene.Processes())
            text += "PID " + p.substr(p.find(' ') + 1) + "\n";
        for (const ino_t id : scene.NamespaceIds())
            text += "NS " + std::to_string(id) + "\n";
        zarv::test::WriteAll(fd, text + "DYING\n");
        ::_exit(0); // the owner dies without tearing down; its holders die with it
    });
    ASSERT_NE(report.find("DYING\n"), std::string::npos) << report;
    std::vector<ino_t> ids;
    std::vector<pid_t> pids;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("NS ", 0) == 0)
            ids.push_back(std::stoull(line.substr(3)));
        if (line.rfind("PID ", 0) == 0)
            pids.push_back(std::stoi(line.substr(4)));
    }
    ASSERT_EQ(pids.size(), 4u) << report;
    // Signal 0 shows that all four recorded processes are still alive after their owner died.
    for (const pid_t pid : pids)
        EXPECT_EQ(::kill(pid, 0), 0) << "the cloud processes outlive their owner";
    // EndLeftovers is static and works from the scene directory alone. It ends the processes by
    // the pids recorded there and empties the processes file.
    EXPECT_EQ(CRoamScene::EndLeftovers(temp_.path() / "scene"), "");
    for (const pid_t pid : pids)
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " still runs";
    EXPECT_EQ(ProcessesIn(ids), std::vector<std::string>{}) << "no process is left in the scene's namespaces";
    EXPECT_EQ(zarv::test::ReadFileText(temp_.path() / "scene" / "processes"), "");
    // A second call finds nothing recorded and must still report nothing.
    EXPECT_EQ(CRoamScene::EndLeftovers(temp_.path() / "scene"), "") << "harmless twice";
}

TEST_F(RoamSceneTest, RefusesToRunInTheMachinesOwnNamespaces)
{
    // This SetUp runs in the test process itself, not in the holder's child, so it sees the
    // machine's own namespaces. It must refuse before making the directory, and the unused scene's
    // teardown reports nothing.
    zarv::testbed::RoamSceneOptions options;
    options.dir = temp_.path() / "never";
    options.cloudProgram = kBuild / "zarv-cloud";
    CRoamScene scene(options);
    const std::string why = scene.SetUp();
    EXPECT_NE(why.find("refuses to run"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(options.dir)) << "nothing was made";
    EXPECT_EQ(scene.TearDown(), "");
}

TEST_F(RoamSceneTest, RoamsToEachNetwork)
{
    const std::string report = InScene([](CRoamScene& scene, int) -> std::string {
        struct Case {
            const char* network;
            std::string key; // the key exchange from there: "<status> <first line>"
        };
        // The last case returns to home after cafe. The checks after the loop rely on the agent
        // ending up on home.
        const Case cases[] = {
            {"office", "404 unknown location"},
            {"home", std::string("200 ") + RoamCloudAddresses::kHomeKey},
            {"cafe", "404 unknown location"},
            {"home", std::string("200 ") + RoamCloudAddresses::kHomeKey}, // and back again
        };
        std::string problems;
        const auto expect = [&problems](const std::string& what, const std::string& got, const std::string& want) {
            if (got != want)
                problems += what + ": got '" + got + "', expected '" + want + "'\n";
        };
        for (const auto& c : cases) {
            // The result is dereferenced without a check, so every name in cases must be one of
            // RoamNetworks().
            const RoamNetwork& net = *FindRoamNetwork(c.network);
            const std::string at = std::string(" on ") + c.network;
            // A failed roam ends the body at once, since every later check would fail along with
            // it.
            if (std::string e = scene.Roam(c.network); !e.empty())
                return problems + "roam to " + c.network + ": " + e;
            expect("current" + at, scene.Current(), c.network);
            // resolv.conf is checked three ways: the scene's file from outside, /etc/resolv.conf
            // inside the agent's namespace, and the machine root's copy inside. All three must
            // hold the network's text.
            expect("resolv.conf" + at, zarv::test::ReadFileText(scene.ResolvConf()), CRoamScene::NetworkResolvConf(net));
            expect("resolv.conf inside" + at, Agent(scene, {"cat", "/etc/resolv.conf"}),
                   CRoamScene::NetworkResolvConf(net));
            expect("the machine root's resolv.conf inside" + at,
                   Agent(scene, {"cat", (scene.MachineRoot() / "etc" / "resolv.conf").string()}),
                   CRoamScene::NetworkResolvConf(net));
            // Only the current network has a carrier, and every other network must read 0.
            for (const auto& other : zarv::testbed::RoamNetworks())
                expect(other.name + " carrier" + at, Agent(scene, {"cat", "/sys/class/net/" + other.name + "/carrier"}),
                       other.name == net.name ? "1\n" : "0\n");
            // The network's own DNS server, asked directly and through resolv.conf.
            expect("its DNS server" + at, Dig(scene, net.router, "www.example"), net.marker + "\n");
            const std::string hosts = Agent(scene, {"getent", "hosts", "www.example"});
            // getent hosts prints "<address> <name>", so the text before the first space is the
            // address.
            expect("getent" + at, hosts.substr(0, hosts.find(' ')), net.marker);
            const std::string cloudHost = Agent(scene, {"getent", "ahostsv4", RoamCloudAddresses::kHost});
            expect("the cloud's host" + at, cloudHost.substr(0, cloudHost.find(' ')), RoamCloudAddresses::kHostA);
            // The cloud sees the agent's address on this network: "-.-" and the key exchange.
            const size_t dnsBefore = LinesStarting(scene.CloudLog(), "dns " + net.agent + ":");
            const size_t keyBefore = LinesStarting(scene.CloudLog(), "location " + net.agent + ":");
            // Both cloud servers answer "-.-" with the address the query came from, which must be
            // the agent's address on the current network.
            expect("\"-.-\"" + at, Dig(scene, RoamCloudAddresses::kHostA, "-.-"), net.agent + "\n");
            expect("\"-.-\" on the second server" + at, Dig(scene, RoamCloudAddresses::kHostB, "-.-"), net.agent + "\n");
            expect("key" + at, Key(scene, net.agent), c.key);
            if (LinesStarting(scene.CloudLog(), "dns " + net.agent + ":") != dnsBefore + 2 ||
                LinesStarting(scene.CloudLog(), "location " + net.agent + ":") != keyBefore + 1)
                problems += "the cloud did not log the exchanges from " + net.agent + at + "\n";
        }
        // On home, the rest of the cloud: the test page, the filtering resolver, registration.
        expect("test page", Agent(scene, {"curl", "-s", "--max-time", "30", "http://192.0.2.80/"}).find("Connect_test_succeeded") != std::string::npos ? "found" : "missing", "found");
        // Over HTTPS the header carries the hex address without the "K-OLD" prefix, and curl
        // checks the cloud's certificate against the scene's CA file.
        const std::string tlsKey =
            Agent(scene, {"curl", "-s", "--max-time", "30", "--cacert", (scene.Dir() / "cloud" / "ca.pem").string(), "-H",
                          "X-Vexal-Cmd: 17; v=\"" + Hex(FindRoamNetwork("home")->agent) + "\"",
                          std::string("https://") + RoamCloudAddresses::kHost + "/"});
        // Only the body's first line is compared.
        expect("key over HTTPS", tlsKey.substr(0, tlsKey.find('\n')), RoamCloudAddresses::kHomeKey);
        expect("filtering resolver", Dig(scene, RoamCloudAddresses::kResolver, "www.example"),
               std::string(RoamCloudAddresses::kMarker) + "\n");
        // The registration's JSON-RPC answer must carry id 4242, the same uid the agent's
        // namespace gives zarvtest.
        const std::string body = std::string("{\"jsonrpc\":\"2.0\",\"method\":\"account_user_add_from_zarv\",\"params\":[\"") +
                                 RoamCloudAddresses::kHomeKey +
                                 "\",null,false,{\"G\":{\"upn\":\"zarvtest@scene\",\"dn\":\"zarvtest\"}}],\"id\":1}";
        expect("registration",
               Agent(scene, {"curl", "-s", "--max-time", "30", "--cacert", (scene.Dir() / "cloud" / "ca.pem").string(),
                             "-H", "Content-Type: application/json", "--data-binary", body,
                             std::string("https://") + RoamCloudAddresses::kHost + ":7771/api/zarv"}),
               R"({"id":1,"jsonrpc":"2.0","result":{"G":{"id":"4242","name":"zarvtest"}}})");
        return problems;
    });
    EXPECT_NE(report.find("OK\nDONE\n"), std::string::npos) << report;
}

TEST_F(RoamSceneTest, OfflineRemovesOnlyTheRouteToTheCloud)
{
    // Offline must cut only the cloud. The network's own DNS, its carrier and resolv.conf must
    // stay as they were.
    const std::string report = InScene([](CRoamScene& scene, int) -> std::string {
        const RoamNetwork& home = *FindRoamNetwork("home");
        if (std::string e = scene.Roam("home"); !e.empty())
            return "roam: " + e;
        // The cloud is first shown to be reachable, so any failure after Offline can only come
        // from Offline.
        if (Dig(scene, RoamCloudAddresses::kHostA, "-.-") != home.agent + "\n")
            return "the cloud is not reachable before going offline\n";
        // Snapshot taken to compare with resolv.conf after going offline.
        const std::string resolv = zarv::test::ReadFileText(scene.ResolvConf());
        if (std::string e = scene.Offline(); !e.empty())
            return "offline: " + e;
        std::string problems;
        if (!scene.IsOffline())
            problems += "the scene does not say it is offline\n";
        if (Dig(scene, home.router, "www.example") != home.marker + "\n")
            problems += "the network's DNS server no longer answers\n";
        if (Agent(scene, {"cat", "/sys/class/net/home/carrier"}) != "1\n")
            problems += "the network went down\n";
        if (zarv::test::ReadFileText(scene.ResolvConf()) != resolv)
            problems += "resolv.conf changed\n";
        // Agent prefixes failures with "FAILED", so output that does not start that way means the
        // cloud still answered.
        if (Dig(scene, RoamCloudAddresses::kHostA, "-.-").rfind("FAILED", 0) != 0)
            problems += "the cloud's DNS still answers\n";
        if (Agent(scene, {"curl", "-s", "--max-time", "10", "http://192.0.2.80/"}).rfind("FAILED", 0) != 0)
            problems += "the test page is still reachable\n";
        // Roaming to the same network again must restore the route and clear IsOffline.
        if (std::string e = scene.Roam("home"); !e.empty())
            return problems + "roam back: " + e;
        if (scene.IsOffline() || Dig(scene, RoamCloudAddresses::kHostA, "-.-") != home.agent + "\n")
            problems += "roaming to the network again does not bring the cloud back\n";
        return problems;
    });
    EXPECT_NE(report.find("OK\nDONE\n"), std::string::npos) << report;
}

TEST_F(RoamSceneTest, CloudFaultsSwitchWhileItRuns)
{
    const std::string report = InScene([](CRoamScene& scene, int) -> std::string {
        const RoamNetwork& home = *FindRoamNetwork("home");
        if (std::string e = scene.Roam("home"); !e.empty())
            return "roam: " + e;
        std::string problems;
        const auto expect = [&problems](const std::string& what, const std::string& got, const std::string& want) {
            if (got != want)
                problems += what + ": got '" + got + "', expected '" + want + "'\n";
        };
        // Each CloudControl reply lists the faults in force. Setting a kind again replaces its
        // value and moves it to the end, as the reply after "hang" expects.
        expect("fault", scene.CloudControl({"fault", "location", "500"}), "ok location:500");
        expect("key with 500", Key(scene, home.agent), "500 internal error");
        expect("fault", scene.CloudControl({"fault", "dns", "no-a"}), "ok location:500 dns:no-a");
        // With no A record, dig +short prints nothing, so the result is an empty string rather
        // than a failure.
        expect("\"-.-\" without an A record", Dig(scene, RoamCloudAddresses::kHostA, "-.-"), "");
        expect("fault", scene.CloudControl({"fault", "location", "hang"}), "ok dns:no-a location:hang");
        // The hang holds the request: curl gives up at its own limit (28: timed out).
        expect("key while hanging",
               std::to_string(scene.RunInAgent({"curl", "-s", "--max-time", "3", "-H", "X-Vexal-Cmd: 17; v=\"K0A0C0064\"",
                                                std::string("http://") + RoamCloudAddresses::kHostA + "/"},
                                               kToolLimit)
                                  .exitCode),
               "28");
        // clear drops every fault, reported as "ok none". After it, both the key exchange and the
        // "-.-" answer work again.
        expect("clear", scene.CloudControl({"clear"}), "ok none");
        expect("key after clearing", Key(scene, home.agent), std::string("200 ") + RoamCloudAddresses::kHomeKey);
        expect("\"-.-\" after clearing", Dig(scene, RoamCloudAddresses::kHostA, "-.-"), home.agent + "\n");
        // An unknown fault value is refused with an error reply naming the value.
        expect("a bad request", scene.CloudControl({"fault", "location", "explode"}), "error: unknown fault \"explode\"");
        return problems;
    });
    EXPECT_NE(report.find("OK\nDONE\n"), std::string::npos) << report;
}

// The program: refuses the machine's own namespaces; under unshare it sets up, takes commands,
// and tears down at "quit".
TEST_F(RoamSceneTest, ProgramRunsCommandsAndEndsClean)
{
    const std::string program = (kBuild / "zarv-scene").string();
    // Run directly, the program is in the test's own namespaces. It must exit 2 without creating
    // its directory.
    const auto refused = zarv::test::RunLimited({program, "--dir", (temp_.path() / "refused").string()}, 60000);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.output.find("refuses to run"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(temp_.path() / "refused"));

    const std::string dir = (temp_.path() / "program").string();
    // sh -c passes the program and the directory as $0 and $1, and printf feeds five commands to
    // the program's standard input under unshare.
    const auto run = zarv::test::RunLimited(
        {"sh", "-c",
         "printf 'roam cafe\\nexec dig +short +time=3 +tries=2 @198.51.100.10 -q -.-\\nroam nowhere\\nctl faults\\n"
         "quit\\n' | unshare --net --mount \"$0\" --dir \"$1\"",
         program, dir},
        300000);
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errorOutput;
    // Replies come in command order: READY after set-up, OK for the roam, the dig answer followed
    // by OK, then FAILED for the unknown network.
    EXPECT_NE(run.output.find("\nREADY\nOK\n10.13.0.100\nOK\nFAILED: no network called 'nowhere'"), std::string::npos)
        << run.output;
    // ctl faults answers with the cloud's fault list followed by OK, and quit ends with TORN DOWN.
    EXPECT_NE(run.output.find("ok none\nOK\nTORN DOWN\n"), std::string::npos) << run.output;
    // No process may remain recorded once the program has torn down.
    EXPECT_EQ(zarv::test::ReadFileText(fs::path(dir) / "processes"), "");
}

} // namespace
