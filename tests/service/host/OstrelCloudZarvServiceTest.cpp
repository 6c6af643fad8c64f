/*
 * Exercises COstrelCloudZarvService on a scratch machine root. Each test writes the product
 * folder, config.ini or the session table, builds a service with the machine facilities and judges
 * the result from the objects Init creates and the messages LogRecorder captures. Init loads and
 * publishes the settings and creates the workers and receivers but starts no thread. Run, OnStop,
 * OnLogon and the session-user helpers are then called directly, without any service host. Host
 * works out the domain part that the service's identity is expected to use.
 */
#include "service/host/OstrelCloudZarvService.h"

#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/standin/SessionTable.h"
#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace zarv::test;
namespace fs = std::filesystem;
using zarv::text::WideToUtf8;

namespace {

class OstrelCloudZarvServiceTest : public ::testing::Test {
protected:
    ScratchRoot root;
    LogRecorder log;
    // Initialized after root, because members are built in declaration order.
    fs::path productDir = fs::path(zarv::platform::ProductDir());

    // A service over the scratch machine; nothing is started by Init.
    COstrelCloudZarvServicePtr MakeService()
    {
        // The service writes its logs to the log folder inside the product folder.
        return std::make_shared<COstrelCloudZarvService>(L"OsnZarv", L"Ostrel Cloud Zarv", (productDir / "log").wstring(),
                                                         zarv::platform::MakeMachineFacilities());
    }

    // The machine's name as the sessions facility gives it (a host name without dots here).
    std::string Host()
    {
        zarv::platform::standin::CSessionTable table(zarv::platform::standin::DefaultSessionTablePath());
        const std::wstring domain = table.ComputerName(zarv::platform::kComputerNameDnsDomain);
        // A non-empty DNS domain wins; otherwise the host name is used.
        return WideToUtf8(domain.empty() ? table.ComputerName(zarv::platform::kComputerNameDnsHostname) : domain);
    }
};

TEST_F(OstrelCloudZarvServiceTest, SettingsAtStartUp)
{
    struct Case {
        const char* what;
        bool folder;
        std::optional<std::string> config;
        bool warned, published, watched;
    };
    // A missing file publishes the defaults with no warning. A bad section header warns and
    // publishes nothing. A missing product folder publishes, but leaves the configuration
    // unwatched.
    const Case cases[] = {
        {"file missing: defaults, published", true, std::nullopt, false, true, true},
        {"file present", true, "[ApplicationSettings]\nStopUnbound=1\n", false, true, true},
        {"file malformed", true, "[ApplicationSettings\nStopUnbound=1\n", true, false, true},
        {"product folder missing", false, std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty product folder so that an earlier case's config.ini
        // cannot leak into it.
        fs::remove_all(productDir);
        if (c.folder)
            fs::create_directories(productDir);
        if (c.config)
            WriteFileText(productDir / "config.ini", *c.config);
        log.Clear();
        auto service = MakeService();
        // Init succeeds in every case, even when the file is malformed.
        EXPECT_TRUE(service->Init());
        EXPECT_EQ(log.Contains(zarv::log::warning, "Failed to load settings"), c.warned);
        // Publishing makes the settings in force reload and print themselves.
        EXPECT_EQ(log.Contains(zarv::log::info, "======== LOAD SETTINGS ======="), c.published);
        EXPECT_EQ(log.ContainsPrefix("Configuration changes are not watched"), !c.watched);
        ASSERT_NE(service->GetSettings(), nullptr);
        // True only when a file was read, published and sets the key; a malformed file leaves the
        // flag false even though its text contains the key.
        EXPECT_EQ(service->GetSettings()->IsStopUnbound(), c.config && c.published && c.config->find("StopUnbound=1") != std::string::npos);
        EXPECT_NE(service->GetEventExecutor(), nullptr);
        EXPECT_NE(service->GetNetworkMonitor(), nullptr);
        EXPECT_NE(service->GetLocationKeyThread(), nullptr);
        EXPECT_NE(service->GetUserCreator(), nullptr);
        // The service receiver, then the trays' receiver.
        EXPECT_EQ(service->GetReceivers()->Size(), 2u);
        EXPECT_NE(service->GetFrameManager(), nullptr);
        // Made after the settings, armed only when the threads start.
        ASSERT_NE(service->GetUpdateChecker(), nullptr);
        EXPECT_FALSE(service->GetUpdateChecker()->enabled);
    }
}

TEST_F(OstrelCloudZarvServiceTest, AStopBeforeTheThreadsStartStartsNothingAndRunReturns)
{
    fs::create_directories(productDir);
    auto service = MakeService();
    ASSERT_TRUE(service->Init());
    // The stop comes before Run, so Run must notice it and start no thread.
    service->OnStop();
    service->OnStop(); // a second request changes nothing
    service->Run();
    const auto m = log.Messages();
    // Two stop requests still give exactly one stopping banner.
    EXPECT_EQ(std::count(m.begin(), m.end(), "======== Stopping Threads ======="), 1);
    EXPECT_FALSE(log.ContainsPrefix("--Thread starting..."));
    EXPECT_FALSE(log.ContainsPrefix("--Start monitor"));
    EXPECT_TRUE(log.Contains(zarv::log::info, "Main thread Stopped"));
    // The location-key thread never ran, so the key stays empty.
    EXPECT_EQ(service->GetLocationKeyThread()->GetLocationKey()->key, "");
    // Never armed, and its thread is over: Run returned after joining it.
    EXPECT_FALSE(service->GetUpdateChecker()->enabled);
}

TEST_F(OstrelCloudZarvServiceTest, SessionUsersAndTheirDetails)
{
    WriteFileText(zarv::platform::standin::DefaultSessionTablePath(),
                  "1 alice console :0\n2 CORP\\bob - :1\n3 carol@corp.example - -\n4 x@y@z - -\n"
                  "5 \xC3\xA9lise - -\n");
    const std::string host = Host();
    struct Case {
        uint32_t session;
        std::string name, user, domain;
    };
    // A backslash or a single @ splits the name into user and domain. A name with two @ signs
    // keeps only its first part and uses the host as its domain. Session 77 is not in the table,
    // so it gives SYSTEM with the host as domain.
    const Case cases[] = {
        {1, "alice", "alice", host},
        {2, "bob", "bob", "CORP"},
        {3, "carol", "carol", "corp.example"},
        {4, "x", "x", host}, // a principal name that does not split in two: the fallbacks
        {5, "\xC3\xA9lise", "\xC3\xA9lise", host},
        {77, "SYSTEM", "SYSTEM", host},
    };
    auto service = MakeService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        EXPECT_EQ(WideToUtf8(service->GetSessionUserName(c.session)), c.name);
        std::wstring user, domain;
        service->GetSessionUserDetails(c.session, user, domain);
        EXPECT_EQ(WideToUtf8(user), c.user);
        EXPECT_EQ(WideToUtf8(domain), c.domain);
    }
}

TEST_F(OstrelCloudZarvServiceTest, LogonSetsTheIdentityOnlyForAUser)
{
    WriteFileText(zarv::platform::standin::DefaultSessionTablePath(), "1 alice console :0\n");
    const std::string host = Host();
    auto service = MakeService();
    service->OnLogon(1);
    EXPECT_TRUE(log.Contains(zarv::log::info, "Current Logon user is: alice ZARV user Details: alice@" + host));
    EXPECT_TRUE(log.Contains(zarv::log::info, "ZARV User Changed to: alice@" + host));

    log.Clear();
    // Without a user session, SYSTEM is logged but no "User Changed" message follows, so the
    // identity is left as it was.
    service->OnLogon(zarv::platform::kNoSession);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Current Logon user is: SYSTEM ZARV user Details: SYSTEM@" + host}));

    log.Clear();
    // Empty user and domain are accepted and shown as unknown@unknown.
    EXPECT_TRUE(service->SetZarvUser(L"", L""));
    EXPECT_TRUE(log.Contains(zarv::log::info, "ZARV User Changed to: unknown@unknown"));
}

TEST_F(OstrelCloudZarvServiceTest, EvaluateConditionUsesTheSettingsInForce)
{
    fs::create_directories(productDir);
    WriteFileText(productDir / "config.ini", "[BypassIPs]\nIPList=198.51.100.7\n");
    auto service = MakeService();
    ASSERT_TRUE(service->Init());
    auto snapshot = std::make_shared<CNetworkDynamicInfo>();
    snapshot->externalIp = "198.51.100.7";
    // The second argument may be null. An external address on the bypass list gives 3 and any
    // other address gives 2, so the list from config.ini is the one in force.
    EXPECT_EQ(service->EvaluateCondition(snapshot, nullptr), 3);
    snapshot->externalIp = "198.51.100.8";
    EXPECT_EQ(service->EvaluateCondition(snapshot, nullptr), 2);
}

} // namespace
