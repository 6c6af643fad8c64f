#include "platform/linux/ResolvConfRender.h"
#include "platform/linux/ResolvConfStack.h"
#include "platform/linux/ResolvedSearchOrder.h"
#include "platform/linux/ResolvedStack.h"

#include "platform/WinError.h"
#include "platform/standin/RegistryStandIn.h"
#include "support/FakeDnsPlatform.h"
#include "support/FakeProcessLauncher.h"
#include "support/ScratchRoot.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace zarv::platform;
using zarv::platform::standin::CRegistryStandIn;
using zarv::test::ReadFileText;
using zarv::test::WriteFileText;
namespace fs = std::filesystem;

namespace {

class ResolvConfStackTest : public ::testing::Test {
protected:
    zarv::test::ScratchRoot root;
    std::shared_ptr<IRegistry> registry = std::make_shared<CRegistryStandIn>(root.path() / "registry");
    std::shared_ptr<zarv::test::FakeAdapters> adapters = std::make_shared<zarv::test::FakeAdapters>();
    fs::path resolvConf = root.path() / "etc" / "resolv.conf";
    fs::path saved = root.path() / "state" / "resolv.conf.auto";
    const std::string original = "# from dhcp\nsearch corp.example\nnameserver 10.0.0.1\noptions edns0"; // no final newline

    void SetUp() override
    {
        adapters->list = {{L"{A}", L"eth0", L"", 2}, {L"{B}", L"eth1", L"", 3}};
        SetNameServer(L"{A}", L"");
        WriteFileText(resolvConf, original);
    }

    void SetNameServer(const std::wstring& guid, const std::wstring& value)
    {
        std::unique_ptr<IRegistryKey> key;
        ASSERT_EQ(registry->CreateKey(kTcpipInterfacesKey + guid, RegAccess::Write, key), 0u);
        ASSERT_EQ(key->SetString(L"NameServer", value), 0u);
    }

    uint32_t Apply() { return CResolvConfStack(registry, adapters, resolvConf, saved).NotifyConfigChange(L"{A}"); }
};

TEST_F(ResolvConfStackTest, StaticServersReplaceTheAutomaticOnesUntilNoneAreLeft)
{
    ASSERT_EQ(Apply(), 0u);
    EXPECT_EQ(ReadFileText(resolvConf), original) << "nothing static: the file stays the system's";
    EXPECT_FALSE(fs::exists(saved));

    SetNameServer(L"{A}", L"127.0.0.3");
    SetNameServer(L"{B}", L",8.8.4.4 127.0.0.3");
    ASSERT_EQ(Apply(), 0u);
    const std::string rendered = ReadFileText(resolvConf);
    EXPECT_TRUE(IsRenderedResolvConf(rendered));
    EXPECT_NE(rendered.find("# from dhcp\nsearch corp.example\noptions edns0\nnameserver 127.0.0.3\nnameserver 8.8.4.4\n"),
              std::string::npos)
        << rendered;
    EXPECT_EQ(rendered.find("10.0.0.1"), std::string::npos);
    ASSERT_TRUE(fs::exists(saved)) << "the automatic configuration is on disk before the file is replaced";

    // A process that never saw the original (the service restarted) still puts it back.
    SetNameServer(L"{A}", L"");
    ASSERT_EQ(Apply(), 0u);
    EXPECT_NE(ReadFileText(resolvConf), original);
    SetNameServer(L"{B}", L"");
    ASSERT_EQ(Apply(), 0u);
    EXPECT_EQ(ReadFileText(resolvConf), original);
    EXPECT_FALSE(fs::exists(saved));
    ASSERT_EQ(Apply(), 0u) << "restoring twice is harmless";
    EXPECT_EQ(ReadFileText(resolvConf), original);
}

TEST_F(ResolvConfStackTest, FileRewrittenBySystemMeanwhileIsWhatComesBack)
{
    SetNameServer(L"{A}", L"127.0.0.3");
    ASSERT_EQ(Apply(), 0u);
    WriteFileText(resolvConf, "nameserver 10.9.9.9\n"); // a new network's DHCP lease
    ASSERT_EQ(Apply(), 0u);
    EXPECT_TRUE(IsRenderedResolvConf(ReadFileText(resolvConf)));
    SetNameServer(L"{A}", L"");
    ASSERT_EQ(Apply(), 0u);
    EXPECT_EQ(ReadFileText(resolvConf), "nameserver 10.9.9.9\n");
}

TEST_F(ResolvConfStackTest, LinkAndMissingFileComeBackAsTheyWere)
{
    const fs::path stub = root.path() / "etc" / "stub-resolv.conf";
    WriteFileText(stub, "nameserver 127.0.0.53\noptions trust-ad\n");
    fs::remove(resolvConf);
    fs::create_symlink("stub-resolv.conf", resolvConf);

    SetNameServer(L"{A}", L"127.0.0.3");
    ASSERT_EQ(Apply(), 0u);
    EXPECT_FALSE(fs::is_symlink(resolvConf));
    EXPECT_NE(ReadFileText(resolvConf).find("options trust-ad\nnameserver 127.0.0.3\n"), std::string::npos);
    EXPECT_EQ(ReadFileText(stub), "nameserver 127.0.0.53\noptions trust-ad\n") << "never written through the link";
    SetNameServer(L"{A}", L"");
    ASSERT_EQ(Apply(), 0u);
    ASSERT_TRUE(fs::is_symlink(resolvConf));
    EXPECT_EQ(fs::read_symlink(resolvConf), "stub-resolv.conf");

    fs::remove(resolvConf);
    SetNameServer(L"{A}", L"127.0.0.3");
    ASSERT_EQ(Apply(), 0u);
    EXPECT_TRUE(fs::exists(resolvConf));
    SetNameServer(L"{A}", L"");
    ASSERT_EQ(Apply(), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(resolvConf)));
}

TEST_F(ResolvConfStackTest, UnknownAutomaticConfigurationIsNotInvented)
{
    // Our own file with the saved original gone: nothing to restore, so the file is left alone.
    SetNameServer(L"{A}", L"127.0.0.3");
    ASSERT_EQ(Apply(), 0u);
    fs::remove(saved);
    SetNameServer(L"{A}", L"");
    EXPECT_EQ(Apply(), kErrorFileNotFound);
    EXPECT_TRUE(IsRenderedResolvConf(ReadFileText(resolvConf)));
    adapters->fail = true;
    EXPECT_NE(Apply(), 0u);
}

// The resolved-backed search order and stack, with resolvectl answered by a fake launcher.
class ResolvedTest : public ::testing::Test {
protected:
    zarv::test::ScratchRoot root;
    std::shared_ptr<IRegistry> registry = std::make_shared<CRegistryStandIn>(root.path() / "registry");
    std::shared_ptr<zarv::test::FakeAdapters> adapters = std::make_shared<zarv::test::FakeAdapters>();
    std::shared_ptr<zarv::test::FakeProcessLauncher> launcher = std::make_shared<zarv::test::FakeProcessLauncher>();

    void SetUp() override { adapters->list = {{L"{A}", L"eth0", L"", 2}}; }
};
using ResolvedSearchOrderTest = ResolvedTest;
using ResolvedStackTest = ResolvedTest;

TEST_F(ResolvedSearchOrderTest, UsesPerLinkDnsOnlyWhereResolvedRuns)
{
    int checks = 0;
    CResolvedSearchOrder absent(registry, adapters, [&] { ++checks; return false; }, launcher);
    EXPECT_EQ(absent.SetDnsServerSearchOrder(L"{A}", {L"127.0.0.3"}), kWbemInvalidNamespace);
    EXPECT_EQ(absent.SetDnsServerSearchOrder(L"{A}", {L"127.0.0.3"}), kWbemInvalidNamespace);
    EXPECT_EQ(checks, 1) << "decided once";
    EXPECT_TRUE(launcher->calls.empty());

    CResolvedSearchOrder present(registry, adapters, [] { return true; }, launcher);
    ASSERT_EQ(present.SetDnsServerSearchOrder(L"{A}", {L"127.0.0.3", L"8.8.4.4"}), 0u);
    EXPECT_EQ(launcher->calls.back().argv, (std::vector<std::string>{"resolvectl", "dns", "eth0", "127.0.0.3", "8.8.4.4"}));
    std::unique_ptr<IRegistryKey> key;
    ASSERT_EQ(registry->OpenKey(kTcpipInterfacesKey + L"{A}", RegAccess::Read, key), 0u);
    std::wstring value;
    ASSERT_EQ(QueryString(*key, L"NameServer", value), 0u);
    EXPECT_EQ(value, L"127.0.0.3,8.8.4.4");
    ASSERT_EQ(present.SetDnsServerSearchOrder(L"{A}", {}), 0u);
    EXPECT_EQ(launcher->calls.back().argv, (std::vector<std::string>{"resolvectl", "revert", "eth0"}));
    EXPECT_EQ(present.SetDnsServerSearchOrder(L"{GONE}", {}), kWbemInvalidNamespace);

    // Anything but a clean exit of the tool is a failure, and nothing is recorded then.
    const ProcessResult failures[] = {ProcessResult::Exited(1), ProcessResult::NotStarted(ENOENT, "cannot start resolvectl")};
    for (const auto& failure : failures) {
        launcher->answer = [&](const std::vector<std::string>&) { return failure; };
        EXPECT_EQ(present.SetDnsServerSearchOrder(L"{A}", {L"1.1.1.1"}), kWbemFailed);
        ASSERT_EQ(QueryString(*key, L"NameServer", value), 0u);
        EXPECT_EQ(value, L"");
    }
}

TEST_F(ResolvedStackTest, AppliesTheAdaptersNameServerToItsLink)
{
    CResolvedStack stack(registry, adapters, launcher);
    using Lines = std::vector<std::string>;

    // No value yet: the link goes back to its automatic servers.
    ASSERT_EQ(stack.NotifyConfigChange(L"{A}"), 0u);
    EXPECT_EQ(launcher->calls.back().argv, (Lines{"resolvectl", "revert", "eth0"}));
    std::unique_ptr<IRegistryKey> key;
    ASSERT_EQ(registry->CreateKey(kTcpipInterfacesKey + L"{A}", RegAccess::Write, key), 0u);
    ASSERT_EQ(key->SetString(L"NameServer", L"127.0.0.3, 8.8.4.4"), 0u);
    ASSERT_EQ(stack.NotifyConfigChange(L"{A}"), 0u);
    EXPECT_EQ(launcher->calls.back().argv, (Lines{"resolvectl", "dns", "eth0", "127.0.0.3", "8.8.4.4"}));
    EXPECT_EQ(stack.NotifyConfigChange(L"{GONE}"), kErrorFileNotFound);
    ASSERT_EQ(stack.FlushResolverCache(), 0u);
    EXPECT_EQ(launcher->calls.back().argv, (Lines{"resolvectl", "flush-caches"}));

    ProcessResult killed;
    killed.end = ProcessResult::End::TimedOut;
    killed.exitCode = -1;
    launcher->answer = [&](const Lines&) { return killed; };
    EXPECT_EQ(stack.NotifyConfigChange(L"{A}"), kErrorInvalidFunction);
    EXPECT_EQ(stack.FlushResolverCache(), kErrorInvalidFunction);
}

} // namespace
