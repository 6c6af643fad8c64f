/*
 * Tests adapter DNS redirection on a registry held in files under a scratch root, with test
 * adapters, a test TCP/IP stack and a DNS search order object plugged into a Facilities set.
 * SetAdapterDns first copies the adapter's NameServer value into DnsBackup, keeping any backup
 * already there. It then writes the new servers through the management interface and, when that
 * fails, through the registry editor, which notifies the stack and flushes. RevertAdapterDns
 * restores the backup without the resolver's listening addresses and removes it. Server list
 * splitting and GUID-keyed adapter listing are covered at the end.
 */
#include "service/redirect/AdapterDns.h"

#include "platform/TextConv.h"
#include "platform/standin/RegistryStandIn.h"
#include "service/redirect/NetworkEditorReg.h"
#include "support/FakeDnsPlatform.h"
#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace zarv::platform;
using zarv::platform::standin::CRegistryStandIn;
using zarv::test::LogRecorder;

namespace {

const std::wstring kGuid = L"{6F1C2B1E-9A41-5E0B-8C6A-1D2E3F405162}";

class AdapterDnsTest : public ::testing::Test {
protected:
    zarv::test::ScratchRoot root;
    std::shared_ptr<IRegistry> registry = std::make_shared<CRegistryStandIn>(root.path() / "registry");
    std::shared_ptr<zarv::test::FakeAdapters> adapters = std::make_shared<zarv::test::FakeAdapters>();
    std::shared_ptr<zarv::test::FakeTcpipStack> stack = std::make_shared<zarv::test::FakeTcpipStack>();
    std::shared_ptr<zarv::test::FakeDnsSearchOrder> wmi = std::make_shared<zarv::test::FakeDnsSearchOrder>(registry);
    Facilities platform;
    // By default the resolver cannot name its addresses (there is none in this machine root).
    ResolverAddressSource listening = [] { return std::vector<std::string>{}; };
    CAdapterInfo adapter{kGuid, L"Wired connection 1", L"virtio_net"};

    void SetUp() override
    {
        platform.registry = registry;
        platform.adapters = adapters;
        platform.tcpipStack = stack;
        platform.dnsSearchOrder = wmi;
        std::unique_ptr<IRegistryKey> key;
        // The interface key starts empty, so NameServer is absent and a backup taken now is the
        // empty string.
        ASSERT_EQ(registry->CreateKey(kTcpipInterfacesKey + kGuid, RegAccess::ReadWrite, key), 0u);
    }

    void SetValue(const std::wstring& name, const std::wstring& value)
    {
        std::unique_ptr<IRegistryKey> key;
        ASSERT_EQ(registry->OpenKey(kTcpipInterfacesKey + kGuid, RegAccess::Write, key), 0u);
        ASSERT_EQ(key->SetString(name, value), 0u);
    }

    // Reads DnsBackup; the expectation fails when no backup exists.
    std::wstring Backup()
    {
        std::wstring text;
        EXPECT_EQ(ReadDnsBackup(platform, kGuid, text), 0u);
        return text;
    }
};

// With NameServer absent, the backup is empty. Revert writes the empty value back and hands the
// management interface an empty server list. Both changes log Obtain automatically and the
// registry route.
TEST_F(AdapterDnsTest, DhcpAdapterIsRedirectedAndReturnsToAutomatic)
{
    LogRecorder log;
    ASSERT_EQ(SetAdapterDns(platform, adapter, L"127.0.0.3", L"", true), 0u);
    EXPECT_TRUE(HasDnsBackup(platform, kGuid));
    EXPECT_EQ(Backup(), L"") << "a DHCP adapter's backup is the empty string";
    EXPECT_EQ(ReadNameServer(platform, kGuid), L"127.0.0.3");
    EXPECT_EQ(stack->notified.size(), 2u) << "the management editor notifies even when it fails, then the registry editor";
    EXPECT_EQ(stack->flushes, 2);

    ASSERT_EQ(RevertAdapterDns(platform, adapter, listening), 0u);
    EXPECT_EQ(ReadNameServer(platform, kGuid), L"");
    EXPECT_FALSE(HasDnsBackup(platform, kGuid));
    EXPECT_EQ(wmi->calls.back(), std::vector<std::wstring>{}) << "no servers: obtain automatically";

    EXPECT_TRUE(log.Contains(zarv::log::info, "*Wired connection 1*"));
    EXPECT_TRUE(log.Contains(zarv::log::info, "From Obtain automatically to 127.0.0.3; Through modifying registry."));
    EXPECT_TRUE(log.Contains(zarv::log::info, "From 127.0.0.3 to Obtain automatically; Through modifying registry."));
}

// The second redirect finds a backup already there and keeps it, so revert restores the original
// servers instead of 127.0.0.3.
TEST_F(AdapterDnsTest, RedirectingTwiceKeepsTheFirstBackup)
{
    SetValue(L"NameServer", L"8.8.8.8,8.8.4.4");
    ASSERT_EQ(SetAdapterDns(platform, adapter, L"127.0.0.3", L"", true), 0u);
    ASSERT_EQ(SetAdapterDns(platform, adapter, L"127.0.0.3", L"", true), 0u);
    EXPECT_EQ(Backup(), L"8.8.8.8,8.8.4.4");
    ASSERT_EQ(RevertAdapterDns(platform, adapter, listening), 0u);
    EXPECT_EQ(ReadNameServer(platform, kGuid), L"8.8.8.8,8.8.4.4");
}

TEST_F(AdapterDnsTest, RevertRestoresTheBackedUpServers)
{
    struct Case {
        std::wstring backup;
        std::wstring nameServerAfter;
        std::vector<std::string> listening;
    };
    const Case cases[] = {
        {L"8.8.8.8,8.8.4.4", L"8.8.8.8,8.8.4.4", {"127.0.0.3"}},
        {L"8.8.8.8 8.8.4.4", L"8.8.8.8,8.8.4.4", {"127.0.0.3"}},
        {L"8.8.8.8, 8.8.4.4", L"8.8.8.8,8.8.4.4", {"127.0.0.3"}},
        // Taken while already redirected: the resolver address is left out, its place kept.
        {L"127.0.0.3,8.8.4.4", L",8.8.4.4", {"127.0.0.3"}},
        {L"8.8.8.8,127.0.0.3", L"8.8.8.8", {"127.0.0.3"}},
        {L"127.0.0.5 127.0.0.3", L",127.0.0.3", {"127.0.0.5"}}, // only the addresses the resolver listens on
        {L"127.0.0.3", L"", {"127.0.0.3"}},
        {L"1.1.1.1,2.2.2.2,3.3.3.3", L"1.1.1.1,2.2.2.2", {"127.0.0.3"}}, // the editors take two servers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zarv::text::WideToUtf8(c.backup));
        // Captures c by reference; the lambda is replaced on every iteration, so it never reads a
        // finished case.
        listening = [&] { return c.listening; };
        // Both values are reset each time because the previous revert removed DnsBackup.
        SetValue(L"NameServer", L"127.0.0.3");
        SetValue(L"DnsBackup", c.backup);
        ASSERT_EQ(RevertAdapterDns(platform, adapter, listening), 0u);
        EXPECT_EQ(ReadNameServer(platform, kGuid), c.nameServerAfter);
        EXPECT_FALSE(HasDnsBackup(platform, kGuid));
    }
}

TEST_F(AdapterDnsTest, RevertWhileTheResolverCannotAnswerStillDropsItsAddress)
{
    // No resolver service exists in this machine root, so it cannot name its addresses.
    listening = [] { return std::vector<std::string>{}; };
    SetValue(L"NameServer", L"127.0.0.3");
    SetValue(L"DnsBackup", L"127.0.0.3,8.8.4.4");
    ASSERT_EQ(RevertAdapterDns(platform, adapter, listening), 0u);
    EXPECT_EQ(ReadNameServer(platform, kGuid), L",8.8.4.4");
}

TEST_F(AdapterDnsTest, RevertWithoutBackupReportsNotFoundAndChangesNothing)
{
    SetValue(L"NameServer", L"9.9.9.9");
    LogRecorder log;
    EXPECT_EQ(RevertAdapterDns(platform, adapter, listening), kErrorFileNotFound);
    EXPECT_TRUE(log.Contains(zarv::log::info, "*Wired connection 1*"));
    EXPECT_TRUE(log.Contains(zarv::log::info, "There is no modify record, no need to revert."));
    EXPECT_EQ(ReadNameServer(platform, kGuid), L"9.9.9.9");
    EXPECT_TRUE(wmi->calls.empty());
    EXPECT_TRUE(stack->notified.empty());
}

TEST_F(AdapterDnsTest, UnwritableBackupLeavesTheAdapterAlone)
{
    // A GUID with no interface key: the backup cannot be written, so neither the management
    // interface nor the stack is touched.
    CAdapterInfo unknown{L"{00000000-0000-0000-0000-000000000000}", L"gone", L""};
    EXPECT_EQ(SetAdapterDns(platform, unknown, L"127.0.0.3", L"", true), kErrorFileNotFound);
    EXPECT_TRUE(wmi->calls.empty());
    EXPECT_TRUE(stack->notified.empty());

    // Servers that cannot be read are not backed up as "obtain automatically" and overwritten.
    const auto folder = CRegistryStandIn(root.path() / "registry").KeyFolder(kTcpipInterfacesKey + kGuid);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(std::filesystem::create_directory(*folder / "NameServer.v"));
    EXPECT_NE(SetAdapterDns(platform, adapter, L"127.0.0.3", L"", true), 0u);
    EXPECT_FALSE(HasDnsBackup(platform, kGuid));
    EXPECT_TRUE(wmi->calls.empty());
    EXPECT_TRUE(stack->notified.empty());
}

TEST_F(AdapterDnsTest, ManagementInterfaceIsTriedFirstAndRegistryDecidesOnFailure)
{
    // With the management interface available, it alone makes the change and the stack sees a
    // single notification.
    wmi->available = true;
    {
        LogRecorder log;
        ASSERT_EQ(SetAdapterDns(platform, adapter, L"127.0.0.3", L"", true), 0u);
        EXPECT_TRUE(log.Contains(zarv::log::info, "From Obtain automatically to 127.0.0.3; Through WMI."));
        EXPECT_EQ(stack->notified.size(), 1u);
    }
    {
        // Reboot required counts as failure: the registry editor writes the same servers again.
        wmi->returnValue = 1;
        LogRecorder log;
        ASSERT_EQ(SetAdapterDns(platform, adapter, L"8.8.8.8", L"8.8.4.4", true), 0u);
        EXPECT_TRUE(log.Contains(zarv::log::info, "From 127.0.0.3 to 8.8.8.8,8.8.4.4; Through modifying registry."));
        EXPECT_EQ(Backup(), L"") << "the backup from before the first redirection stays";
    }
    {
        // When the registry editor fails too, its error is the result and nothing is logged.
        stack->notifyResult = 5;
        LogRecorder log;
        EXPECT_EQ(SetAdapterDns(platform, adapter, L"127.0.0.3", L"", true), 5u);
        EXPECT_FALSE(log.ContainsPrefix("From "));
    }
}

// SetDns writes NameServer before notifying, so even the failing rows leave the new value behind.
// A failed notification returns its code without a flush, and a failed flush returns its own code.
// A GUID with no interface key returns kErrorFileNotFound.
TEST_F(AdapterDnsTest, RegistryEditorWritesNameServerAndReportsStackFailures)
{
    struct Case {
        std::wstring first, second, value;
        uint32_t notifyResult, flushResult, expected;
    };
    const Case cases[] = {
        {L"127.0.0.3", L"", L"127.0.0.3", 0, 0, 0},
        {L"8.8.8.8", L"8.8.4.4", L"8.8.8.8,8.8.4.4", 0, 0, 0},
        {L"", L"8.8.4.4", L",8.8.4.4", 0, 0, 0},
        {L"", L"", L"", 0, 0, 0},
        {L"1.2.3.4", L"", L"1.2.3.4", 31, 0, 31},
        {L"1.2.3.5", L"", L"1.2.3.5", 0, 1359, 1359},
    };
    for (const auto& c : cases) {
        stack->notifyResult = c.notifyResult;
        stack->flushResult = c.flushResult;
        // Reset per case so flushes counts only this SetDns call.
        stack->flushes = 0;
        EXPECT_EQ(CNetworkEditorReg(platform).SetDns(kGuid, c.first, c.second), c.expected);
        EXPECT_EQ(ReadNameServer(platform, kGuid), c.value);
        EXPECT_EQ(stack->flushes, c.notifyResult == 0 ? 1 : 0) << "a failed notification returns at once";
    }
    EXPECT_EQ(CNetworkEditorReg(platform).SetDns(L"{NOT-THERE}", L"1.1.1.1", L""), kErrorFileNotFound);
}

// A comma with spaces around it counts as one separator. Empty text gives one empty part, and a
// leading or trailing comma keeps an empty part in its place.
TEST(AdapterDnsSplitTest, SplitsAtCommasAndSpaces)
{
    struct Case {
        std::wstring text;
        std::vector<std::wstring> parts;
    };
    const Case cases[] = {
        {L"", {L""}},
        {L"8.8.8.8", {L"8.8.8.8"}},
        {L"8.8.8.8,8.8.4.4", {L"8.8.8.8", L"8.8.4.4"}},
        {L"8.8.8.8 8.8.4.4", {L"8.8.8.8", L"8.8.4.4"}},
        {L"8.8.8.8 , 8.8.4.4", {L"8.8.8.8", L"8.8.4.4"}},
        {L",8.8.4.4", {L"", L"8.8.4.4"}},
        {L"8.8.8.8,", {L"8.8.8.8", L""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitServerList(c.text), c.parts) << zarv::text::WideToUtf8(c.text);
}

TEST_F(AdapterDnsTest, GetAdaptersKeysByGuidAndSurvivesAFailedListing)
{
    // Two entries share kGuid; the map keeps the first, so two adapters remain.
    adapters->list = {{kGuid, L"eth0", L"virtio_net", 2}, {L"{A}", L"tap0", L"TUN/TAP virtual adapter", 3},
                      {kGuid, L"dup", L"", 4}};
    AdapterMap map = GetAdapters(platform);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[kGuid], (CAdapterInfo{kGuid, L"eth0", L"virtio_net"})) << "the first entry of a GUID is kept";
    EXPECT_EQ(map[L"{A}"].friendlyName, L"tap0");
    adapters->fail = true;
    // The one-argument form cannot report failure and returns an empty map.
    EXPECT_TRUE(GetAdapters(platform).empty());
}

// A monitor must not take a failed listing for adapters that all went away.
TEST_F(AdapterDnsTest, GetAdaptersTellsAFailedListingFromNoAdapters)
{
    adapters->list = {{kGuid, L"eth0", L"virtio_net", 2}};
    // The two-argument form returns false on failure and leaves the map untouched; true with an
    // empty map means there really are no adapters.
    AdapterMap map;
    ASSERT_TRUE(GetAdapters(platform, map));
    ASSERT_EQ(map.size(), 1u);
    adapters->fail = true;
    EXPECT_FALSE(GetAdapters(platform, map));
    EXPECT_EQ(map.size(), 1u) << "left as it was";
    adapters->fail = false;
    adapters->list.clear();
    EXPECT_TRUE(GetAdapters(platform, map));
    EXPECT_TRUE(map.empty());
}

} // namespace
