#include "platform/linux/ResolvConfRender.h"
#include "platform/linux/ResolvConfStack.h"
#include "platform/linux/ResolvedSearchOrder.h"
#include "platform/linux/ResolvedStack.h"

#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/standin/RegistryStandIn.h"
#include "service/redirect/AdapterDns.h"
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
    // Restores are compared byte for byte, so a lost or added final newline would show.
    const std::string original = "# from dhcp\nsearch corp.example\nnameserver 10.0.0.1\noptions edns0"; // no final newline

    void SetUp() override
    {
        // Two adapters, with {A} given an empty NameServer so its registry key exists from the
        // start.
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

    // A fresh stack per call keeps nothing in memory, so all state must come from the registry and
    // files, as after a service restart. The outcome depends on every adapter's NameServer, not
    // only on {A}'s.
    uint32_t Apply() { return CResolvConfStack(registry, adapters, resolvConf, saved).NotifyConfigChange(L"{A}"); }

    // The adapter DNS editors' facilities on this stack, as the service uses them.
    Facilities Editors()
    {
        Facilities f;
        f.registry = registry;
        f.adapters = adapters;
        f.tcpipStack = std::make_shared<CResolvConfStack>(registry, adapters, resolvConf, saved);
        f.dnsSearchOrder = std::make_shared<zarv::test::FakeDnsSearchOrder>(registry);
        return f;
    }
    // The local resolver's own addresses, as its owner reports them.
    static std::vector<std::string> Listening() { return {"127.0.0.3"}; }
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
    // Lines other than servers keep their order and the original server is dropped. The static
    // servers follow, {A}'s first.
    EXPECT_NE(rendered.find("# from dhcp\nsearch corp.example\noptions edns0\nnameserver 127.0.0.3\nnameserver 8.8.4.4\n"),
              std::string::npos)
        << rendered;
    EXPECT_EQ(rendered.find("10.0.0.1"), std::string::npos);
    ASSERT_TRUE(fs::exists(saved)) << "the automatic configuration is on disk before the file is replaced";

    // A process that never saw the original (the service restarted) still puts it back.
    SetNameServer(L"{A}", L"");
    ASSERT_EQ(Apply(), 0u);
    // {B} still has a static server, so the file stays rendered.
    EXPECT_NE(ReadFileText(resolvConf), original);
    SetNameServer(L"{B}", L"");
    ASSERT_EQ(Apply(), 0u);
    // With no static servers left, the file is the original again, byte for byte, and the saved
    // copy is deleted.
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
    // A file that was not rendered by the stack is taken as the new automatic configuration,
    // saved, and rendered over.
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
    // A relative link; its target must stay untouched throughout.
    fs::create_symlink("stub-resolv.conf", resolvConf);

    SetNameServer(L"{A}", L"127.0.0.3");
    ASSERT_EQ(Apply(), 0u);
    EXPECT_FALSE(fs::is_symlink(resolvConf));
    EXPECT_NE(ReadFileText(resolvConf).find("options trust-ad\nnameserver 127.0.0.3\n"), std::string::npos);
    EXPECT_EQ(ReadFileText(stub), "nameserver 127.0.0.53\noptions trust-ad\n") << "never written through the link";
    SetNameServer(L"{A}", L"");
    ASSERT_EQ(Apply(), 0u);
    ASSERT_TRUE(fs::is_symlink(resolvConf));
    // Reverting recreates the link with its relative target, not a plain file holding the stub's
    // text.
    EXPECT_EQ(fs::read_symlink(resolvConf), "stub-resolv.conf");

    fs::remove(resolvConf);
    SetNameServer(L"{A}", L"127.0.0.3");
    ASSERT_EQ(Apply(), 0u);
    EXPECT_TRUE(fs::exists(resolvConf));
    SetNameServer(L"{A}", L"");
    ASSERT_EQ(Apply(), 0u);
    // symlink_status also catches a dangling link: a file absent before means nothing at all is
    // there after.
    EXPECT_FALSE(fs::exists(fs::symlink_status(resolvConf)));
}

TEST_F(ResolvConfStackTest, UnknownAutomaticConfigurationIsNotInvented)
{
    // Our own file with the saved original gone: nothing to restore, so the file is left alone.
    SetNameServer(L"{A}", L"127.0.0.3");
    ASSERT_EQ(Apply(), 0u);
    fs::remove(saved);
    SetNameServer(L"{A}", L"");
    // With no saved copy, the rendered file is kept and the missing file is reported instead of
    // anything being written.
    EXPECT_EQ(Apply(), kErrorFileNotFound);
    EXPECT_TRUE(IsRenderedResolvConf(ReadFileText(resolvConf)));
    // A failing adapter list makes Apply fail.
    adapters->fail = true;
    EXPECT_NE(Apply(), 0u);
}

// A kill between truncating a bind-mounted file and writing it leaves it empty. Reverting then
// must give the saved configuration back, not take the empty file for the system's new one.
TEST_F(ResolvConfStackTest, EmptiedFileIsNeverTakenForTheAutomaticConfiguration)
{
    const CAdapterInfo a{L"{A}", L"eth0", L""};
    // Runs once with {B} unset and once with {B} holding a static server, so the revert is checked
    // with and without a file still to render.
    for (const std::wstring other : {L"", L"8.8.4.4"}) {
        SCOPED_TRACE(zarv::text::WideToUtf8(L"other adapter: '" + other + L"'"));
        WriteFileText(resolvConf, original);
        SetNameServer(L"{B}", other);
        ASSERT_EQ(Apply(), 0u);
        const Facilities editors = Editors();
        ASSERT_EQ(SetAdapterDns(editors, a, L"127.0.0.3", L"", true), 0u);
        // Leaves the file as a kill after truncation would.
        WriteFileText(resolvConf, "");

        ASSERT_EQ(RevertAdapterDns(editors, a, Listening), 0u);
        EXPECT_FALSE(HasDnsBackup(editors, L"{A}"));
        if (!other.empty()) {
            // Rendered from the original, not from the empty file, with only {B}'s server left.
            EXPECT_EQ(ReadFileText(resolvConf), RenderResolvConf(original, {"8.8.4.4"}));
            SetNameServer(L"{B}", L"");
            ASSERT_EQ(Apply(), 0u);
        }
        EXPECT_EQ(ReadFileText(resolvConf), original);
        EXPECT_FALSE(fs::exists(saved));
    }
}

// What a kill leaves during an in-place rewrite: the text recorded beside the saved copy and any
// beginning of it in the file. The next render finishes the job from the saved copy; a file
// that is no beginning of the recorded text was written by the system and is kept as its own.
TEST_F(ResolvConfStackTest, CutShortRewriteIsFinishedAndNeverAdopted)
{
    const std::string rendered = RenderResolvConf(original, {"127.0.0.3"});
    const std::string marker = std::string(kResolvConfMarker) + "\n";
    const std::string dhcp = "search other.example\nnameserver 10.9.9.9\n";
    struct Case {
        const char* what;
        bool redirected;      // the adapter's servers when the kill came
        std::string written;  // the text being written
        size_t kept;          // how much of it the file holds
        std::string fileText; // else, what the system wrote afterwards
        std::string automatic;
    };
    const Case cases[] = {
        {"redirecting, nothing written yet", true, rendered, 0, "", original},
        {"redirecting, part of the first line", true, rendered, 7, "", original},
        {"redirecting, the first line", true, rendered, marker.size(), "", original},
        {"redirecting, all but the last byte", true, rendered, rendered.size() - 1, "", original},
        {"redirecting, all of it", true, rendered, rendered.size(), "", original},
        {"reverting, nothing written yet", false, original, 0, "", original},
        {"reverting, a few bytes", false, original, 5, "", original},
        {"reverting, all but the last byte", false, original, original.size() - 1, "", original},
        {"reverting, all of it", false, original, original.size(), "", original},
        {"redirecting, then the system wrote", true, rendered, 0, dhcp, dhcp},
        {"reverting, then the system wrote", false, original, 0, dhcp, dhcp},
    };
    // The record kept beside the saved copy while a rewrite is in progress.
    const fs::path record = saved.parent_path() / "resolv.conf.writing";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileText(resolvConf, original);
        SetNameServer(L"{A}", L"127.0.0.3");
        ASSERT_EQ(Apply(), 0u);
        ASSERT_TRUE(fs::exists(saved));
        SetNameServer(L"{A}", c.redirected ? L"127.0.0.3" : L"");
        // Sets up what the kill left behind: the record of the text being written, plus a file
        // holding its first kept bytes or whatever the system wrote afterwards.
        WriteFileText(record, c.written);
        WriteFileText(resolvConf, c.fileText.empty() ? c.written.substr(0, c.kept) : c.fileText);

        if (c.redirected) {
            ASSERT_EQ(Apply(), 0u);
            // Any beginning of the recorded text, even an empty file, is finished from the saved
            // copy. Text the system wrote becomes the automatic configuration instead.
            EXPECT_EQ(ReadFileText(resolvConf), RenderResolvConf(c.automatic, {"127.0.0.3"}));
            EXPECT_FALSE(fs::exists(record));
            SetNameServer(L"{A}", L"");
        }
        ASSERT_EQ(Apply(), 0u);
        // Reverting ends on the automatic configuration, with both the saved copy and the record
        // gone.
        EXPECT_EQ(ReadFileText(resolvConf), c.automatic);
        EXPECT_FALSE(fs::exists(saved));
        EXPECT_FALSE(fs::exists(record));
    }
}

// The resolved-backed search order and stack on the same scratch machine (resolved leaves
// resolv.conf alone), with resolvectl answered by a fake launcher.
class ResolvedTest : public ResolvConfStackTest {
protected:
    std::shared_ptr<zarv::test::FakeProcessLauncher> launcher = std::make_shared<zarv::test::FakeProcessLauncher>();
};
using ResolvedSearchOrderTest = ResolvedTest;
using ResolvedStackTest = ResolvedTest;

TEST_F(ResolvedSearchOrderTest, UsesPerLinkDnsOnlyWhereResolvedRuns)
{
    int checks = 0;
    // The presence check runs once, and its answer is kept for later calls.
    CResolvedSearchOrder absent(registry, adapters, [&] { ++checks; return false; }, launcher);
    EXPECT_EQ(absent.SetDnsServerSearchOrder(L"{A}", {L"127.0.0.3"}), kWbemInvalidNamespace);
    EXPECT_EQ(absent.SetDnsServerSearchOrder(L"{A}", {L"127.0.0.3"}), kWbemInvalidNamespace);
    EXPECT_EQ(checks, 1) << "decided once";
    EXPECT_TRUE(launcher->calls.empty());

    CResolvedSearchOrder present(registry, adapters, [] { return true; }, launcher);
    ASSERT_EQ(present.SetDnsServerSearchOrder(L"{A}", {L"127.0.0.3", L"8.8.4.4"}), 0u);
    // The link is named by the adapter's name, eth0, and the servers follow in order.
    EXPECT_EQ(launcher->calls.back().argv, (std::vector<std::string>{"resolvectl", "dns", "eth0", "127.0.0.3", "8.8.4.4"}));
    std::unique_ptr<IRegistryKey> key;
    ASSERT_EQ(registry->OpenKey(kTcpipInterfacesKey + L"{A}", RegAccess::Read, key), 0u);
    std::wstring value;
    ASSERT_EQ(QueryString(*key, L"NameServer", value), 0u);
    // The servers are also recorded in the registry, joined by commas.
    EXPECT_EQ(value, L"127.0.0.3,8.8.4.4");
    ASSERT_EQ(present.SetDnsServerSearchOrder(L"{A}", {}), 0u);
    // An empty list reverts the link to its automatic servers.
    EXPECT_EQ(launcher->calls.back().argv, (std::vector<std::string>{"resolvectl", "revert", "eth0"}));
    // An unknown adapter gets the same code as an absent resolved.
    EXPECT_EQ(present.SetDnsServerSearchOrder(L"{GONE}", {}), kWbemInvalidNamespace);

    // Anything but a clean exit of the tool is a failure, and nothing is recorded then.
    const ProcessResult failures[] = {ProcessResult::Exited(1), ProcessResult::NotStarted(ENOENT, "cannot start resolvectl")};
    for (const auto& failure : failures) {
        // Both a non-zero exit and a failure to start count as failures, and NameServer still
        // reads empty, as the clear above left it.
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
    // A comma followed by a space also separates entries.
    ASSERT_EQ(key->SetString(L"NameServer", L"127.0.0.3, 8.8.4.4"), 0u);
    ASSERT_EQ(stack.NotifyConfigChange(L"{A}"), 0u);
    EXPECT_EQ(launcher->calls.back().argv, (Lines{"resolvectl", "dns", "eth0", "127.0.0.3", "8.8.4.4"}));
    // Here an unknown adapter is file not found, unlike the search order's code.
    EXPECT_EQ(stack.NotifyConfigChange(L"{GONE}"), kErrorFileNotFound);
    ASSERT_EQ(stack.FlushResolverCache(), 0u);
    EXPECT_EQ(launcher->calls.back().argv, (Lines{"resolvectl", "flush-caches"}));

    ProcessResult killed;
    // A run that timed out and was killed fails both calls with kErrorInvalidFunction.
    killed.end = ProcessResult::End::TimedOut;
    killed.exitCode = -1;
    launcher->answer = [&](const Lines&) { return killed; };
    EXPECT_EQ(stack.NotifyConfigChange(L"{A}"), kErrorInvalidFunction);
    EXPECT_EQ(stack.FlushResolverCache(), kErrorInvalidFunction);
}

} // namespace
