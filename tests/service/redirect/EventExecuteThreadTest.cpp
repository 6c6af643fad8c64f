/*
 * Drives the executor that RedirectRig builds directly through Execute. Each call passes a braced
 * event of type, adapter map and address, and the test checks the resulting DNS values, backups
 * and resolver-service calls that the rig records. The fixture registers two adapters and scripts
 * the fake resolver service as running. LogRecorder captures log records so tests can assert on
 * error and warning text. ModifiedAdapters lists the adapters the executor has redirected and not
 * yet reverted.
 */
#include "service/redirect/EventExecuteThread.h"

#include "support/LogRecorder.h"
#include "support/RedirectRig.h"

#include <gtest/gtest.h>

using namespace zarv::platform;
using namespace zarv::test;
namespace ev = zarv::redirect;
using Lines = std::vector<std::string>;

namespace {

const std::wstring kA = L"{6F1C2B1E-9A41-5E0B-8C6A-1D2E3F405162}";
const std::wstring kB = L"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
const std::wstring kNoKey = L"{11111111-2222-4333-8444-555555555555}";

class EventExecuteThreadTest : public ::testing::Test {
protected:
    RedirectRig rig;
    CAdapterInfo a = rig.AddAdapter(kA, L"eth0");
    CAdapterInfo b = rig.AddAdapter(kB, L"eth1");
    LogRecorder log;

    // Scripts the fake resolver's reported status as running before each test.
    void SetUp() override { rig.unbound->script = {Status(kServiceRunning)}; }
};

TEST_F(EventExecuteThreadTest, AFailingAdapterStaysOutOfOrInTheMap)
{
    auto executor = rig.MakeExecutor();
    // No TCP/IP key: its DNS cannot be changed.
    const CAdapterInfo broken = rig.AddAdapter(kNoKey, L"broken0", false);
    // The braced event lists the type, the adapters and the external address, which is empty here.
    executor->Execute({ev::kModify, {{kA, a}, {kNoKey, broken}}, {}});
    EXPECT_TRUE(log.Contains(zarv::log::error, "Failed to modify DNS for: broken0"));
    // Only adapters whose DNS was actually changed enter the map; the failure is logged by the
    // adapter's name.
    EXPECT_EQ(executor->ModifiedAdapters(), (AdapterMap{{kA, a}}));
    EXPECT_EQ(rig.NameServer(kA), L"127.0.0.3");

    // B lost its backup: its reversion fails and it stays in the map; A's succeeds.
    executor->Execute({ev::kModify, {{kB, b}}, {}});
    std::unique_ptr<IRegistryKey> key;
    ASSERT_EQ(rig.registry->OpenKey(kTcpipInterfacesKey + kB, RegAccess::Write, key), 0u);
    // Removing the backup value leaves the executor nothing to restore B from.
    ASSERT_EQ(key->DeleteValue(L"DnsBackup"), 0u);
    log.Clear();
    executor->Execute({ev::kRevert, {{kA, a}, {kB, b}}, {}});
    EXPECT_TRUE(log.Contains(zarv::log::error, "Failed to revert DNS for: eth1"));
    // A failed reversion keeps B listed, while A, reverted successfully, leaves the map.
    EXPECT_EQ(executor->ModifiedAdapters(), (AdapterMap{{kB, b}}));
    EXPECT_EQ(rig.NameServer(kA), L"");
}

TEST_F(EventExecuteThreadTest, RevertAllAlsoRestoresBackupsLeftOnDisk)
{
    // A previous run redirected B and died; this run redirected A.
    ASSERT_EQ(SetAdapterDns(rig.platform, b, L"127.0.0.3", L"", true), 0u);
    // Built after B was redirected with a backup on disk, so B is absent from this executor's map.
    auto executor = rig.MakeExecutor();
    executor->Execute({ev::kModify, {{kA, a}}, {}});
    ASSERT_EQ(executor->ModifiedAdapters().size(), 1u);

    log.Clear();
    // An empty map under kRevert reverts everything the executor listed and, as B shows, any
    // adapter with a backup left on disk.
    executor->Execute({ev::kRevert, {}, {}});
    EXPECT_EQ(rig.NameServer(kA), L"");
    EXPECT_EQ(rig.NameServer(kB), L"");
    EXPECT_FALSE(rig.HasBackup(kA));
    EXPECT_FALSE(rig.HasBackup(kB));
    EXPECT_TRUE(executor->ModifiedAdapters().empty());
    EXPECT_FALSE(log.ContainsPrefix("Failed to revert DNS for: "));

    // Undoing twice is harmless: nothing left to revert, nothing logged.
    log.Clear();
    executor->Execute({ev::kRevert, {}, {}});
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(EventExecuteThreadTest, RedirectionUsesTheResolversFirstAddress)
{
    // The rig answers the resolver's interface query with this text; only its first line is used.
    rig.interfaces = "127.0.0.5\r\n127.0.0.6\r\n";
    auto executor = rig.MakeExecutor();
    executor->Execute({ev::kModify, {{kA, a}}, {}});
    EXPECT_EQ(rig.NameServer(kA), L"127.0.0.5");
    rig.interfaces = "\n";
    executor->Execute({ev::kModify, {{kB, b}}, {}});
    EXPECT_EQ(rig.NameServer(kB), L"127.0.0.3") << "a resolver that names no interface listens on 127.0.0.3";
}

TEST_F(EventExecuteThreadTest, StopEventsStopTheResolver)
{
    for (int type : {ev::kStopResolver, ev::kStopResolverAtEnd}) {
        SCOPED_TRACE(type);
        // A fresh rig and recorder for each type keep stop counts and warnings from the previous
        // pass apart.
        RedirectRig r;
        r.unbound->script = {Status(kServiceRunning)};
        LogRecorder l;
        r.MakeExecutor()->Execute({type, {}, {}});
        EXPECT_EQ(r.unbound->stops, 1);
        r.MakeExecutor()->Execute({type, {}, {}});
        EXPECT_EQ(r.unbound->stops, 1) << "a stopped resolver is not stopped again";
        r.unbound->stopError = 5;
        // Reloading the running status makes the third executor attempt a stop. The nonzero
        // stopError makes that attempt fail, which must produce only a warning.
        r.unbound->script = {Status(kServiceRunning)};
        r.MakeExecutor()->Execute({type, {}, {}});
        EXPECT_TRUE(l.Contains(zarv::log::warning, "Failed to stop Unbound service"));
    }
}

TEST_F(EventExecuteThreadTest, WithoutAResolverServiceStartFailsAndStopIsQuiet)
{
    // false builds the executor without a resolver service.
    auto executor = rig.MakeExecutor(false);
    executor->Execute({ev::kStartAndModify, {{kA, a}}, "198.51.100.7"});
    EXPECT_TRUE(log.Contains(zarv::log::error, "Failed to start Unbound"));
    // With the start failed, no resolver tool command is launched.
    EXPECT_TRUE(rig.launcher->calls.empty());
    executor->Execute({ev::kStopResolverAtEnd, {}, {}});
    EXPECT_FALSE(log.ContainsPrefix("Failed to stop Unbound service"));
}

TEST_F(EventExecuteThreadTest, OtherTypesDoNothing)
{
    auto executor = rig.MakeExecutor();
    // Types outside the handled set must touch neither the launcher, nor the service, nor the log.
    for (int type : {-1, 9, 42}) {
        executor->Execute({type, {{kA, a}}, "198.51.100.7"});
    }
    EXPECT_TRUE(rig.launcher->calls.empty());
    EXPECT_EQ(rig.unbound->queries, 0);
    EXPECT_TRUE(log.Records().empty());
}

} // namespace
