// The service program as installed: registered through the stand-in service database in a
// scratch machine root, started and stopped with its own command line, and run inside network
// and mount namespaces the test creates, against the real resolver and zarv-cloud. The host's
// network and files are not touched.
#include "platform/Facilities.h"
#include "platform/Machine.h"
#include "platform/ServiceManager.h"
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/ServiceRecords.h"
#include "service/host/OstrelCloudZarvService.h"
#include "support/CloudNet.h"
#include "support/OrphanReaper.h"
#include "support/ProbeCloud.h"
#include "support/ResolverSandbox.h"
#include "support/ScratchRoot.h"
#include "support/ServiceLeftovers.h"
#include "support/ServiceCloud.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/utsname.h>
#include <thread>

namespace fs = std::filesystem;
using namespace zarv::test;

#ifndef ZARV_BINARY_DIR
#error ZARV_BINARY_DIR must name the build tree
#endif

namespace {

// The external address the cloud reports. The tests expect it in the service log and feed it back
// as a bypass entry.
const char* const kExternal = kServiceCloudExternal;
// The address that the lookup of the cloud's name must return once it has gone through the local
// resolver.
const char* const kAnswer = kServiceCloudAnswer;

// The default "[]" injects no faults. The stop-while-hanging test passes a JSON list of exchange
// and fault pairs instead.
std::string Scenario(const std::string& faults = "[]")
{
    return ServiceCloudScenario(faults);
}

// An empty bypass leaves the known network redirected. Passing kExternal lists the cloud's
// external address as bypassed, which the tests expect the service to log as an intranet and
// revert.
std::string Config(const std::string& bypass = "")
{
    return ServiceCloudConfig(bypass);
}

// Each test gets a fresh scratch machine root holding a default config and an empty resolv.conf.
// Network then builds the cloud's namespaces, so it must run before any Command, Resolv or
// InstallAndStart call, all of which go through net.
class OstrelCloudZarvServiceNamespaceTest : public ::testing::Test {
protected:
    OrphanReaper reaper; // the service manager leaves its supervisors to us
    std::unique_ptr<ScratchRoot> root;
    std::unique_ptr<CloudNet> net;
    // The agent's resolv.conf before the service ran, captured in Network. The restore checks
    // compare it byte for byte.
    std::string original;
    // The built service binary, run by Command with -install, -start or -stop inside the agent's
    // namespaces.
    fs::path program = fs::path(ZARV_BINARY_DIR) / "ostrel-cloud-zarv";

    void SetUp() override
    {
        // Skipping here happens before any scratch state exists, so TearDown sees a null root and
        // returns at once.
        if (const std::string why = ResolverSandbox::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        if (const std::string why = CloudNet::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        root = std::make_unique<ScratchRoot>();
        fs::create_directories(ProductDir());
        WriteFileText(ProductDir() / "config.ini", Config());
        // An empty file in the scratch root gives the bind mount in Network a target to cover.
        WriteFileText(root->path() / "etc" / "resolv.conf", "");
        // One console session, from which the service takes its logon user. The logoff test later
        // rewrites this table with no sessions.
        WriteFileText(zarv::platform::PlatformStateDir() / "sessions", "1 alice console :0\n");
    }

    // The cloud's network; the agent's resolv.conf is also the machine root's.
    void Network(const std::string& scenario)
    {
        // The same scenario, probe addresses and probe host feed the cloud, and Error is empty on
        // success.
        net = std::make_unique<CloudNet>(scenario, ProbeCloudAddresses(), kProbeCloudHost);
        ASSERT_EQ(net->Error(), "");
        // Binding the cloud's resolv.conf over the root's makes the service's edits land in
        // net->Dir(), where Resolv reads them back.
        const std::string shared = (net->Dir() / "resolv.conf").string();
        ASSERT_EQ(net->RunInAgent({"mount", "--bind", shared, (root->path() / "etc" / "resolv.conf").string()}, 10000), 0);
        // sysfs shows the links of the namespace that mounts it.
        ASSERT_EQ(net->RunInAgent({"mount", "-t", "sysfs", "sysfs", "/sys"}, 10000), 0);
        // The snapshot is taken before the service starts. An empty file would make every restore
        // comparison pass trivially, hence the assert.
        original = ReadFileText(shared);
        ASSERT_FALSE(original.empty());
    }

    // A stop is attempted only when the network exists, because Command dereferences net; its
    // result is ignored here.
    void TearDown() override
    {
        if (!root)
            return;
        if (net)
            Command("-stop", 120000);
        // Whatever survived a failed test is killed, so no process outlives it.
        for (const char* key : {"osnzarv", "unbound"})
            zarv::test::KillRecordedService(key);
        // The network is released before the root, the reverse of their creation order.
        net.reset();
        root.reset();
    }

    static fs::path ProductDir() { return fs::path(zarv::platform::ProductDir()); }

    // Runs the program in the agent's namespaces; its exit status and console text.
    int Command(const std::string& arg, int limitMs = 60000, std::string* out = nullptr)
    {
        return net->RunInAgent({program.string(), arg}, limitMs, out);
    }

    std::string Resolv() { return ReadFileText(net->Dir() / "resolv.conf"); }
    bool Redirected() { return Resolv().find("nameserver 127.0.0.3\n") != std::string::npos; }

    // Re-reads every file in the log folder on each call, so Logged can be polled inside WaitFor.
    std::string Log() { return zarv::test::ReadLogFolder(ProductDir() / "log"); }
    bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

    // Polls until `done` holds, at most `limit`.
    static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        // done is evaluated before the deadline check, so a condition that is already true returns
        // at once. Otherwise it is re-checked every 100 ms.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Returns 0 when there is no service manager, the service isn't registered, or its status
    // query fails. Callers compare against kServiceRunning and kServiceStopped.
    uint32_t State(const std::wstring& name)
    {
        std::shared_ptr<zarv::platform::IServiceHandle> h;
        auto scm = zarv::platform::MakeMachineFacilities().serviceManager;
        if (!scm || scm->OpenService(name, h) != 0)
            return 0;
        zarv::platform::ServiceStatus s;
        return h->QueryStatus(s) == 0 ? s.currentState : 0;
    }

    // A "DnsBackup" value file anywhere in the registry stand-in.
    bool AnyDnsBackup()
    {
        std::error_code ec;
        // Iterator errors, such as a missing registry folder, end the walk through ec and leave
        // the answer false.
        for (auto it = fs::recursive_directory_iterator(zarv::platform::PlatformStateDir() / "registry", ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == "DnsBackup.v")
                return true;
        return false;
    }

    // Expects the fresh-install text, so the scratch database must not already hold the service.
    // After the start it waits up to 60 s for the redirect and prints resolv.conf and the log on
    // timeout.
    void InstallAndStart()
    {
        std::string out;
        Command("-install", 60000, &out);
        ASSERT_EQ(out, "OsnZarv installed\n");
        ASSERT_EQ(Command("-start"), 0);
        ASSERT_EQ(State(L"OsnZarv"), zarv::platform::kServiceRunning);
        ASSERT_TRUE(WaitFor([&] { return Redirected(); })) << Resolv() << Log();
    }

    // The state every stop must leave: resolv.conf equals the snapshot, no DnsBackup value
    // remains, and the service is stopped.
    void ExpectRestoredAndStopped()
    {
        EXPECT_EQ(Resolv(), original) << "byte for byte";
        EXPECT_FALSE(AnyDnsBackup());
        EXPECT_EQ(State(L"OsnZarv"), zarv::platform::kServiceStopped);
    }

    static std::string NodeName()
    {
        struct utsname u;
        // The expected user-details log line puts this host name after the '@'. It is empty if
        // uname fails.
        return ::uname(&u) == 0 ? std::string(u.nodename) : std::string();
    }
};

TEST_F(OstrelCloudZarvServiceNamespaceTest, RedirectsOnAKnownNetworkStepsAsideWhenBypassedAndRestoresAtStop)
{
    Network(Scenario());
    InstallAndStart();
    // A second -install must report the existing registration.
    std::string out;
    Command("-install", 60000, &out);
    EXPECT_EQ(out, "OsnZarv is already installed\n");

    // Asked through the machine's resolver configuration, which now names the local resolver,
    // which forwards to the cloud's resolver.
    std::string answer;
    // getent runs in the agent's namespaces, so its lookup follows the bound resolv.conf to the
    // local resolver.
    EXPECT_EQ(net->RunInAgent({"getent", "ahostsv4", kServiceCloudName}, 20000, &answer), 0);
    EXPECT_NE(answer.find(kAnswer), std::string::npos) << answer;
    const auto cloudLog = net->CloudLog();
    // Some cloud log line must name the host without containing 127.0.0.3.
    EXPECT_TRUE(std::any_of(cloudLog.begin(), cloudLog.end(), [](const std::string& l) {
        return l.find(kServiceCloudName) != std::string::npos && l.find("127.0.0.3") == std::string::npos;
    })) << "the cloud was asked, by the resolver";
    // The user comes from the session table written in SetUp.
    EXPECT_TRUE(Logged("Current Logon user is: alice ZARV user Details: alice@" + NodeName()));
    EXPECT_TRUE(Logged("Internet connected. IP: " + std::string(kExternal)));

    // A bypass entry applies live, through the configuration watch.
    WriteFileText(ProductDir() / "config.ini", Config(kExternal));
    // The edit is picked up without a restart. The service must log an intranet and put
    // resolv.conf back to the snapshot.
    EXPECT_TRUE(WaitFor([&] { return Logged("Intranet detected. IP: " + std::string(kExternal)); })) << Log();
    EXPECT_TRUE(WaitFor([&] { return Resolv() == original; })) << Resolv();

    // Removing the entry brings the redirect back.
    WriteFileText(ProductDir() / "config.ini", Config());
    EXPECT_TRUE(WaitFor([&] { return Redirected(); })) << Resolv();

    ASSERT_EQ(Command("-stop", 120000), 0);
    ExpectRestoredAndStopped();
    // The stop also stops the resolver service that -install registered.
    EXPECT_EQ(State(L"unbound"), zarv::platform::kServiceStopped);
    const std::string log = Log();
    EXPECT_NE(log.find("Main thread Stopped"), std::string::npos);
    EXPECT_NE(log.find("Service stopped"), std::string::npos);
}

TEST_F(OstrelCloudZarvServiceNamespaceTest, AKilledServiceIsRestoredAtTheNextStartOnAProtectedNetwork)
{
    Network(Scenario());
    InstallAndStart();
    const std::string record =
        ReadFileText(zarv::platform::standin::DefaultServiceDatabaseDir() / "osnzarv" / "pid");
    const auto rec = zarv::platform::standin::ParseProcessRecord(record);
    ASSERT_TRUE(rec);
    ASSERT_EQ(::kill(static_cast<pid_t>(rec->pid), SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return State(L"OsnZarv") == zarv::platform::kServiceStopped; }));
    EXPECT_TRUE(Redirected()) << "nobody reverted";
    EXPECT_TRUE(AnyDnsBackup());

    // The bypass is set before the restart. The next start must therefore restore the snapshot,
    // drop the leftover backup, and then stay reverted because the network counts as an intranet.
    WriteFileText(ProductDir() / "config.ini", Config(kExternal));
    ASSERT_EQ(Command("-start"), 0);
    EXPECT_TRUE(WaitFor([&] { return Resolv() == original && !AnyDnsBackup(); })) << Resolv();
    EXPECT_TRUE(WaitFor([&] { return Logged("Intranet detected. IP: " + std::string(kExternal)); }));
    EXPECT_FALSE(Redirected());
    ASSERT_EQ(Command("-stop", 120000), 0);
    ExpectRestoredAndStopped();
}

TEST_F(OstrelCloudZarvServiceNamespaceTest, AStopRightAfterTheStartRestoresEverything)
{
    Network(Scenario());
    std::string out;
    Command("-install", 60000, &out);
    ASSERT_EQ(out, "OsnZarv installed\n");
    // The stop follows the start with no wait for the redirect, so it can arrive while the start
    // is still setting up.
    ASSERT_EQ(Command("-start"), 0);
    ASSERT_EQ(Command("-stop", 120000), 0);
    ExpectRestoredAndStopped();
    EXPECT_TRUE(Logged("Main thread Stopped"));
}

TEST_F(OstrelCloudZarvServiceNamespaceTest, StopEndsWhileTheCloudAcceptsAndNeverAnswers)
{
    Network(Scenario());
    InstallAndStart();
    // Every exchange now hangs and DNS is dropped, so no request the service sends to the cloud is
    // ever answered.
    ASSERT_TRUE(net->Reload(Scenario(R"([{"exchange": "any", "fault": "hang"}, {"exchange": "dns", "fault": "drop"}])")));
    // Another configured key makes the location worker ask again, into the hanging cloud.
    WriteFileText(ProductDir() / "config.ini", ServiceCloudConfig("", "K2"));
    // This log line shows the worker's request has gone into the hang before the stop is timed.
    ASSERT_TRUE(WaitFor([&] { return Logged("Retrieve location with IP: " + std::string(kExternal) + " location key: K2"); }))
        << Log();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(Command("-stop", 120000), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // The duration is only printed. The stop itself is bounded by Command's 120 s limit and must
    // still exit with 0.
    std::cout << "stop with the cloud hanging took " << took.count() << " ms" << std::endl;
    ExpectRestoredAndStopped();
}

TEST_F(OstrelCloudZarvServiceNamespaceTest, LogoffRevertsButKeepsTheResolverRunning)
{
    Network(Scenario());
    InstallAndStart();
    // A table holding no sessions is read as a logoff.
    WriteFileText(zarv::platform::PlatformStateDir() / "sessions", "\n");
    EXPECT_TRUE(WaitFor([&] { return !Redirected(); })) << Resolv();
    // Reverting on logoff must leave the resolver service running.
    EXPECT_EQ(State(L"unbound"), zarv::platform::kServiceRunning);
    ASSERT_EQ(Command("-stop", 120000), 0);
    ExpectRestoredAndStopped();
}

// In-process: the service object run on a thread of a child inside the agent's namespaces, which
// starts with that one thread.
TEST_F(OstrelCloudZarvServiceNamespaceTest, NoThreadOutlivesTheServiceObject)
{
    Network(Scenario());
    std::string out;
    Command("-install", 60000, &out); // registers the resolver too
    ASSERT_EQ(out, "OsnZarv installed\n");
    const fs::path resolv = net->Dir() / "resolv.conf";
    // InAgent runs the lambda in a child inside the agent's namespaces. The lambda writes progress
    // lines to reportFd and returns its problems, empty when there are none.
    const std::string report = net->InAgent([resolv](int reportFd) -> std::string {
        auto threads = [] {
            // Counts the entries of /proc/self/task, one per thread of the calling process.
            size_t n = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
                ++n;
            return n;
        };
        // Built directly, not through the service manager, with the machine facilities and the
        // product log folder. Init runs before Run is started on its own thread.
        auto service = std::make_shared<COstrelCloudZarvService>(L"OsnZarv", L"Ostrel Cloud Zarv",
                                                                 (ProductDir() / "log").wstring(),
                                                                 zarv::platform::MakeMachineFacilities());
        service->Init();
        std::thread runner([&] { service->Run(); });
        // Waits up to 60 s for the redirect. The result is only recorded, so OnStop and join still
        // run when it fails.
        const bool redirected = WaitFor([&] {
            return ReadFileText(resolv).find("nameserver 127.0.0.3\n") != std::string::npos;
        });
        // OnStop from the child's main thread ends Run, and join waits for it. The count reported
        // afterwards may still include threads the object owns.
        service->OnStop();
        runner.join();
        const std::string afterRun = "threads after Run: " + std::to_string(threads()) + "\n";
        if (::write(reportFd, afterRun.data(), afterRun.size()) < 0)
            return "report";
        // Dropping the only reference destroys the service object. After that only the child's
        // main thread should remain, so the poll waits for a count of 1, at most 100 times 100 ms.
        service.reset();
        const size_t released = threads();
        // A thread an object let go of from inside its own callback ends by itself once its
        // cancelled work completes; it gets a bounded moment to do so.
        size_t left = released;
        for (int i = 0; i < 100 && left != 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = threads();
        }
        const std::string afterRelease = "threads right after the release: " + std::to_string(released) + "\n";
        if (::write(reportFd, afterRelease.data(), afterRelease.size()) < 0)
            return "report";
        std::string problems;
        if (!redirected)
            problems += "never redirected; ";
        if (left != 1)
            problems += std::to_string(left) + " threads left after the service object; ";
        return problems;
    });
    std::cout << report;
    EXPECT_NE(report.find("OK"), std::string::npos) << report;
    // The in-process stop must also have restored the agent's resolv.conf and removed the backup.
    EXPECT_EQ(Resolv(), original);
    EXPECT_FALSE(AnyDnsBackup());
}

} // namespace
