// The installed service with trays: two users made for the test log on through the stand-in
// session table, and the service, run in namespaces of its own against zarv-cloud, starts the
// fake tray program (installed beside it as its tray) in their sessions.
#include "platform/Facilities.h"
#include "platform/Machine.h"
#include "platform/linux/ProcessLauncher.h"
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/ServiceRecords.h"
#include "support/CloudNet.h"
#include "support/OrphanReaper.h"
#include "support/ProbeCloud.h"
#include "support/ResolverSandbox.h"
#include "support/RunLimited.h"
#include "support/ScratchRoot.h"
#include "support/ServiceLeftovers.h"
#include "support/SessionUsers.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace zarv::test;

namespace {

// The external address the cloud reports. The location entry and the bypass edit use it too.
const char* const kExternal = "203.0.113.5";

// HTTP and DNS listeners, the host zarv.example resolving to the listener address, one zone, and a
// single location entry for kExternal with key K1. No faults are injected.
std::string Scenario()
{
    return std::string(R"({
      "listeners": [
        {"protocol": "http", "address": "192.0.2.80", "port": 80},
        {"protocol": "http", "address": "198.51.100.10", "port": 80},
        {"protocol": "dns", "address": "198.51.100.10", "port": 53}],
      "host": "zarv.example", "addresses": ["198.51.100.10"],
      "externalAddress": ")") + kExternal + R"(",
      "zones": ["portal.example"], "zoneAddress": "198.51.100.77",
      "locations": [{"address": ")" + kExternal + R"(", "key": "K1", "id": 42, "status": 200}],
      "faults": []})";
}

// Short probe timeouts and intervals keep the waits brief. trayType becomes TrayType, which trays
// receive as "msg 5 traytype N", and bypass fills IPList.
std::string Config(const std::string& trayType = "1", const std::string& bypass = "")
{
    return "[ApplicationSettings]\nInternetProbeTimeout=2\nInternetProbeInterval=5\nIPProbeTimeout=2\n"
           "IPProbeInterval=5\nTrayType=" + trayType + "\n[OSNServerInfoSection]\nOSNServerUrl=http://zarv.example\n"
           "[BypassIPs]\nIPList=" + bypass + "\n[UnboundInfoSection]\nDNSResolver=198.51.100.10\n";
}

// Checks every 100 ms, by default for up to 90 s, and evaluates done once before the deadline
// check.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Needs root to make two real users. The service, the fake tray under the tray's name, and
// service.conf are copied into the scratch root, and the cloud network is built in SetUp, so tests
// begin at InstallAndStart.
class OstrelCloudZarvServiceTrayTest : public ::testing::Test {
protected:
    OrphanReaper reaper; // the service manager leaves its supervisors to us
    std::unique_ptr<ScratchRoot> root;
    // A owns session 1 on the console and B owns session 2.
    std::unique_ptr<TestUser> a, b;
    std::unique_ptr<CloudNet> net;
    // program is the copied service binary. records is the folder where each tray writes its
    // record files and reads its mode file.
    fs::path program, records;

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make the session users";
        if (const std::string why = ResolverSandbox::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        if (const std::string why = CloudNet::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        root = std::make_unique<ScratchRoot>();
        // Trays run as the test users, so the root must be searchable by them. Group and others
        // get search only.
        fs::permissions(root->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        a = std::make_unique<TestUser>(UniqueUserName("sa"));
        b = std::make_unique<TestUser>(UniqueUserName("sb"));
        if (!a->Made() || !b->Made())
            GTEST_SKIP() << "useradd could not make the session users";
        // The service as installed, with the recording tray beside it as its tray program.
        const fs::path bin = root->path() / "opt" / "zarv";
        fs::create_directories(bin);
        program = bin / "ostrel-cloud-zarv";
        fs::copy_file(fs::path(ZARV_BINARY_DIR) / "ostrel-cloud-zarv", program);
        fs::copy_file(fs::path(ZARV_BINARY_DIR) / "zarv-fake-tray", bin / "ostrel-cloud-zarv-frame");
        fs::copy_file(fs::path(ZARV_BINARY_DIR) / "service.conf", bin / "service.conf");
        fs::permissions(root->path() / "opt", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        records = root->path() / "var" / "tmp" / "zarv-fake-tray";
        fs::create_directories(records);
        // World-writable with the sticky bit, so each user's tray can create its own files there
        // while the sticky bit keeps other users from removing them.
        fs::permissions(records, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(ProductDir() / "log");
        WriteFileText(ProductDir() / "config.ini", Config());
        WriteFileText(root->path() / "etc" / "resolv.conf", "");
        // Only A is logged on when the service starts.
        Sessions({1});

        net = std::make_unique<CloudNet>(Scenario(), ProbeCloudAddresses(), kProbeCloudHost);
        ASSERT_EQ(net->Error(), "");
        const std::string shared = (net->Dir() / "resolv.conf").string();
        // The same bind and sysfs mounts as the namespace test, so the service's resolv.conf edits
        // land in the cloud's file.
        ASSERT_EQ(net->RunInAgent({"mount", "--bind", shared, (root->path() / "etc" / "resolv.conf").string()}, 10000), 0);
        ASSERT_EQ(net->RunInAgent({"mount", "-t", "sysfs", "sysfs", "/sys"}, 10000), 0);
    }

    void TearDown() override
    {
        // When SetUp skipped before the network was made, there is nothing to stop. The root and
        // users are released with the fixture.
        if (!net)
            return;
        Command("-stop", 120000);
        for (const char* key : {"osnzarv", "unbound"})
            zarv::test::KillRecordedService(key);
        net.reset();
    }

    static fs::path ProductDir() { return fs::path(zarv::platform::ProductDir()); }

    // The session table: session 1 is A's on the console, session 2 B's.
    void Sessions(std::initializer_list<int> ids)
    {
        // Rewrites the whole table. Id 1 gives A's console line and any other id gives B's line.
        // An empty list writes a lone newline, which reads as no sessions.
        std::string table;
        for (int id : ids)
            table += id == 1 ? "1 " + a->account.name + " console :0\n" : "2 " + b->account.name + " - :1\n";
        WriteFileText(zarv::platform::PlatformStateDir() / "sessions", table.empty() ? "\n" : table);
    }

    int Command(const std::string& arg, int limitMs = 60000, std::string* out = nullptr)
    {
        return net->RunInAgent({program.string(), arg}, limitMs, out);
    }

    void InstallAndStart()
    {
        std::string out;
        Command("-install", 60000, &out);
        ASSERT_EQ(out, "OsnZarv installed\n");
        ASSERT_EQ(Command("-start"), 0);
        // The service takes the console session's user at its start; B logs on afterwards.
        Sessions({1, 2});
    }

    std::string Log() { return zarv::test::ReadLogFolder(ProductDir() / "log"); }

    std::vector<std::string> Latest(const TestUser& u)
    {
        // The lines of the last run TrayRecords returns for the uid, or none when the user has no
        // tray yet.
        const auto runs = TrayRecords(records, u.account.uid);
        return runs.empty() ? std::vector<std::string>{} : runs.back();
    }
    bool WaitLine(const TestUser& u, const std::string& line)
    {
        return WaitFor([&] { return HasLine(Latest(u), line); });
    }
    bool WaitPrefix(const TestUser& u, const std::string& prefix, size_t count = 1)
    {
        // count lets a caller wait for several lines with the prefix; the default is one.
        return WaitFor([&] { return LinesStarting(Latest(u), prefix).size() >= count; });
    }
    // The pid of the user's latest tray, from its record's name.
    pid_t LatestPid(const TestUser& u)
    {
        // Record files are named record-<uid>-<pid>. The largest pid among the user's files is
        // taken as the latest, and 0 is returned when none exists.
        const std::string prefix = "record-" + std::to_string(u.account.uid) + "-";
        long pid = 0;
        for (const auto& e : fs::directory_iterator(records)) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) == 0)
                pid = std::max(pid, std::stol(n.substr(prefix.size())));
        }
        return static_cast<pid_t>(pid);
    }
    void Mode(const TestUser& u, const std::string& mode)
    {
        // The tray reads mode-<uid> to choose a behaviour such as hostile or ignore-stop. The
        // tests write it before InstallAndStart.
        WriteFileText(records / ("mode-" + std::to_string(u.account.uid)), mode);
    }
};

} // namespace

TEST_F(OstrelCloudZarvServiceTrayTest, TraysRunAsTheirUsersGetSettingsThenStatusAndEndWithTheService)
{
    ::setenv("ZARV_SERVICE_MARKER", "service-only", 1);
    // The marker exists only in the test's environment during the start. No env line in a tray
    // record may contain it.
    InstallAndStart();
    ::unsetenv("ZARV_SERVICE_MARKER");
    // Each tray must run under its user's uid with an all-zero blocked-signal mask. It must get
    // settings followed by status, and five arguments in which -log names a per-uid log file.
    for (const TestUser* u : {a.get(), b.get()}) {
        SCOPED_TRACE(u->account.name);
        ASSERT_TRUE(WaitPrefix(*u, "msg 3 status ")) << Log();
        const auto lines = Latest(*u);
        EXPECT_TRUE(HasLine(lines, "uid " + std::to_string(u->account.uid)));
        EXPECT_TRUE(HasLine(lines, "sigblk\t0000000000000000"));
        // The answer to its query: settings, then status (a status pushed meanwhile may come
        // before them).
        const auto messages = LinesStarting(lines, "msg ");
        const auto settingsAt = std::find(messages.begin(), messages.end(), "5 traytype 1");
        ASSERT_NE(settingsAt, messages.end());
        EXPECT_TRUE(std::any_of(settingsAt, messages.end(), [](const std::string& m) { return m.rfind("3 status ", 0) == 0; }));
        for (const auto& env : LinesStarting(lines, "env "))
            EXPECT_EQ(env.find("ZARV_SERVICE_MARKER"), std::string::npos) << env;
        const auto args = LinesStarting(lines, "arg ");
        ASSERT_EQ(args.size(), 5u);
        EXPECT_EQ(args[1], "-log");
        EXPECT_EQ(args[2], (ProductDir() / "log" / ("tray-" + std::to_string(u->account.uid))).string());
    }
    // The location key arrives (status 1, connected) and reaches both trays.
    EXPECT_TRUE(WaitLine(*a, "msg 3 status 1")) << Log();
    EXPECT_TRUE(WaitLine(*b, "msg 3 status 1"));

    // A bypass edit reaches both trays as new settings, through the configuration watch.
    WriteFileText(ProductDir() / "config.ini", Config("2", kExternal));
    EXPECT_TRUE(WaitLine(*a, "msg 5 traytype 2")) << Log();
    EXPECT_TRUE(WaitLine(*b, "msg 5 traytype 2"));

    // Both trays must answer the stop. Both stop responses must be logged before the main thread
    // reports stopping.
    ASSERT_EQ(Command("-stop", 120000), 0);
    EXPECT_TRUE(WaitLine(*a, "stop answered"));
    EXPECT_TRUE(WaitLine(*b, "stop answered"));
    const std::string log = Log();
    const size_t stopped = log.find("Main thread Stopped");
    ASSERT_NE(stopped, std::string::npos);
    const size_t first = log.find("Response of CMessageBase::MSG_STOP");
    ASSERT_NE(first, std::string::npos);
    // Searching from first + 1 skips the first response, so a second one must exist.
    const size_t second = log.find("Response of CMessageBase::MSG_STOP", first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(second, stopped);
}

TEST_F(OstrelCloudZarvServiceTrayTest, HostileSettingsChangeOnlyTrayTypeAndReachBothTrays)
{
    // The folder exists so that any file the service wrote there would be detected.
    fs::create_directories(root->path() / "etc" / "cron.d");
    Mode(*a, "hostile");
    InstallAndStart();
    // The hostile tray sends settings touching more than TrayType. Only TrayType may change, the
    // server URL must stay, and the rejected keys must be logged.
    ASSERT_TRUE(WaitLine(*a, "sent hostile settings")) << Log();
    EXPECT_TRUE(WaitLine(*a, "msg 5 traytype 2")) << Log();
    EXPECT_TRUE(WaitLine(*b, "msg 5 traytype 2"));
    const std::string config = ReadFileText(ProductDir() / "config.ini");
    EXPECT_NE(config.find("TrayType=2"), std::string::npos) << config;
    EXPECT_NE(config.find("OSNServerUrl=http://zarv.example"), std::string::npos) << config;
    EXPECT_FALSE(fs::exists(root->path() / "etc" / "cron.d" / "zarv"));
    EXPECT_NE(Log().find("Settings from the tray of session 1 ignored: path, OSNServerInfoSection.OSNServerUrl"),
              std::string::npos);
}

TEST_F(OstrelCloudZarvServiceTrayTest, ALogoffEndsTheTrayALogonStartsAFreshOneAndAKilledTrayLeavesTheOther)
{
    InstallAndStart();
    ASSERT_TRUE(WaitPrefix(*a, "msg 3 status ")) << Log();
    ASSERT_TRUE(WaitPrefix(*b, "msg 3 status "));

    // A logoff SIGTERMs the session's tray; B's keeps running.
    Sessions({2});
    ASSERT_TRUE(WaitLine(*a, "sigterm")) << Log();
    // Session 1 logs on again: a fresh tray that gets settings and status.
    Sessions({1, 2});
    // A second record for A means a new tray process started for the second logon.
    ASSERT_TRUE(WaitFor([&] { return TrayRecords(records, a->account.uid).size() == 2; })) << Log();
    EXPECT_TRUE(WaitPrefix(*a, "msg 3 status ")) << Log();

    // kill -9 of A's tray: B is still served.
    ASSERT_EQ(::kill(LatestPid(*a), SIGKILL), 0);
    WriteFileText(ProductDir() / "config.ini", Config("2"));
    EXPECT_TRUE(WaitLine(*b, "msg 5 traytype 2")) << Log();
    EXPECT_FALSE(HasLine(Latest(*b), "sigterm"));
    EXPECT_FALSE(HasLine(Latest(*b), "ended"));
}

TEST_F(OstrelCloudZarvServiceTrayTest, AStopFinishesAfterTheBoundWhenATrayIgnoresIt)
{
    // B's tray ignores the stop message, so the stop must still finish once the service's 10000 ms
    // wait runs out and it ends that tray itself.
    Mode(*b, "ignore-stop");
    InstallAndStart();
    ASSERT_TRUE(WaitPrefix(*a, "msg 3 status ")) << Log();
    ASSERT_TRUE(WaitPrefix(*b, "msg 3 status "));
    ASSERT_EQ(Command("-stop", 120000), 0);
    EXPECT_TRUE(WaitLine(*a, "stop answered"));
    EXPECT_TRUE(WaitLine(*b, "stop ignored"));
    // Ended: by the SIGTERM, or by the pipe the service closed on it, whichever came first.
    EXPECT_TRUE(WaitFor([&] { return HasLine(Latest(*b), "sigterm") || HasLine(Latest(*b), "ended"); }));
    const std::string log = Log();
    EXPECT_NE(log.find("Tray session 2 did not end within 10000 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("Main thread Stopped"), std::string::npos);
}

namespace {

// certutil -L of one database, as the user.
std::string CertList(const std::string& db, const zarv::platform::UserAccount& user)
{
    // Captures the listing with a 30 s limit. Only the output is returned, so a failed run reads
    // as a listing without the certificate.
    zarv::platform::ProcessOptions o;
    o.capture = true;
    o.timeLimit = std::chrono::seconds(30);
    o.runAs = user;
    return zarv::platform::CProcessLauncher().Run({"/usr/bin/certutil", "-L", "-d", db}, o).output;
}

bool HasOstrelCloud(const std::string& folder, const zarv::platform::UserAccount& user)
{
    // Both the sql: and dbm: databases of the folder must list "Ostrel Cloud ". The first miss
    // returns false.
    for (const char* prefix : {"sql:", "dbm:"}) {
        const std::string listing = CertList(prefix + folder, user);
        if (listing.find("Ostrel Cloud ") == std::string::npos)
            return false;
    }
    return true;
}

void OwnTree(const fs::path& top, const fs::path& below, const zarv::platform::UserAccount& user)
{
    // Gives the user every folder from below up to and including top, one parent at a time,
    // ignoring chown failures. The loop also stops at top's parent or at a path with no relative
    // part, so it can't climb past the filesystem root.
    for (fs::path p = below; p != top.parent_path() && p.has_relative_path(); p = p.parent_path()) {
        [[maybe_unused]] const int rc = ::chown(p.c_str(), user.uid, user.gid);
        if (p == top)
            break;
    }
}

} // namespace

TEST_F(OstrelCloudZarvServiceTrayTest, ALogonDeploysTheCertificateIntoTheUsersProfilesAndOneAddedLater)
{
    if (!fs::exists("/usr/bin/certutil"))
        GTEST_SKIP() << "certutil is missing (package libnss3-tools)";
    // The product's certificate, readable by everyone like the shipped one.
    const fs::path product = ProductDir();
    // Makes a self-signed CA certificate and key in the product folder, then a DER copy of it.
    // Both runs must succeed, or their error output is shown.
    const auto made = RunLimited({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                  (product / "k.pem").string(), "-out", (product / "ca.pem").string(), "-subj",
                                  "/CN=Zarv Test CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE"},
                                 60000);
    const auto der = RunLimited({"openssl", "x509", "-in", (product / "ca.pem").string(), "-outform", "DER", "-out",
                                 (product / "ca.der").string()},
                                30000);
    ASSERT_TRUE(made.Succeeded() && der.Succeeded()) << made.errorOutput << der.errorOutput;
    // Folders from the product folder up to, but not including, the scratch root become readable
    // and searchable, so the users can reach the certificate.
    for (fs::path p = product; p != root->path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod((product / "ca.der").c_str(), 0644);
    // The certificate tool where the service looks first: "NSS" beside it.
    fs::create_directories(program.parent_path() / "NSS");
    fs::create_symlink("/usr/bin/certutil", program.parent_path() / "NSS" / "certutil");
    const auto& user = a->account;
    const fs::path firefox = user.home / ".mozilla" / "firefox";
    // Two profiles, both listed in profiles.ini and owned by A, so the deploy must run as A to
    // write into them.
    const fs::path one = firefox / "Profiles" / "one.default", two = firefox / "Profiles" / "two";
    fs::create_directories(one);
    fs::create_directories(two);
    OwnTree(user.home, one, user);
    OwnTree(user.home, two, user);
    WriteFileText(firefox / "profiles.ini", "[Profile0]\nPath=Profiles/one.default\n[Profile1]\nPath=Profiles/two\n");
    ::chown((firefox / "profiles.ini").c_str(), user.uid, user.gid);

    InstallAndStart();
    EXPECT_TRUE(WaitFor([&] { return HasOstrelCloud(one.string(), user) && HasOstrelCloud(two.string(), user); }))
        << Log();
    struct stat st {};
    // lstat reads cert9.db itself, not a link target, to check its owner.
    ASSERT_EQ(::lstat((one / "cert9.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid); // made as the user, not as root

    // A profile added afterwards gets it too, through the session's profile-list watch.
    const fs::path three = firefox / "Profiles" / "three";
    fs::create_directories(three);
    OwnTree(user.home, three, user);
    // The new list is written under a temporary name and renamed over profiles.ini, so the watch
    // sees one whole replacement instead of a partly written file.
    WriteFileText(firefox / "profiles.ini.tmp",
                  "[Profile0]\nPath=Profiles/one.default\n[Profile1]\nPath=Profiles/two\n[Profile2]\nPath=Profiles/three\n");
    ::chown((firefox / "profiles.ini.tmp").c_str(), user.uid, user.gid);
    fs::rename(firefox / "profiles.ini.tmp", firefox / "profiles.ini");
    EXPECT_TRUE(WaitFor([&] { return HasOstrelCloud(three.string(), user); })) << Log();
}
