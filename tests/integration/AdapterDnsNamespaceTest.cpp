// Redirection and restore of adapter DNS on real links inside a network and mount namespace
// that the test creates: veth and TAP links, a bind-mounted /etc/resolv.conf, a DNS responder
// on 127.0.0.3 and `getent` as the resolver's client. The host's network and files are not touched.
#include "platform/TextConv.h"
#include "platform/linux/ToolRunner.h"
#include "service/redirect/AdapterDns.h"
#include "support/Namespaces.h"
#include "support/ScratchRoot.h"
#include "testbed/ZarvCloud.h"

#include <gtest/gtest.h>

#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using zarv::platform::RunTool;
using zarv::test::ReadFileText;
using zarv::testing::NamespaceHolder;
using zarv::testing::Reap;
using zarv::testing::WriteAll;

namespace {

const std::string kOriginal = "# resolver configuration of the test namespace\nnameserver 192.0.2.53\noptions timeout:1 attempts:2\n";
const char* const kLinks[] = {"zv0", "zv1"};

std::string Run(const std::vector<std::string>& argv)
{
    std::string out;
    const int rc = RunTool(argv, 20000, &out);
    return rc == 0 ? std::string() : argv[0] + " " + argv[1] + " ... exited with " + std::to_string(rc) + "\n";
}

// What the namespace holder sets up: sysfs, the bind mounts, the links and the responder, which
// lives as long as the holder.
std::string SetUpNamespaces(const fs::path& root, const fs::path& shared, std::unique_ptr<zarv::testbed::CZarvCloud>& responder)
{
    std::string problems;
    // sysfs shows the links of the namespace that mounts it.
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        problems += "sysfs mount failed\n";
    // The same file is the namespace's /etc/resolv.conf and the machine root's.
    const fs::path rootResolv = root / "etc" / "resolv.conf";
    if (::mount(shared.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(shared.c_str(), rootResolv.c_str(), nullptr, MS_BIND, nullptr) != 0)
        problems += std::string("bind mount failed: ") + std::strerror(errno) + "\n";
    problems += Run({"ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
    problems += Run({"ip", "link", "set", "zv0", "up"});
    problems += Run({"ip", "link", "set", "zv1", "up"});
    problems += Run({"ip", "tuntap", "add", "dev", "ztap0", "mode", "tap"});
    responder = std::make_unique<zarv::testbed::CZarvCloud>(
        zarv::testbed::ZarvResolverScenario("127.0.0.3", 53, {"zarv.test"}, "198.51.100.7"));
    try {
        responder->Start();
    } catch (const std::exception& e) {
        problems += std::string(e.what()) + "\n";
    }
    return problems;
}

// The adapters as one line "name=guid ..." for the links of the test, and problems found.
std::string ListedLinks(const AdapterDnsPlatform& platform, std::string& problems)
{
    const AdapterMap first = GetAdapters(platform);
    const AdapterMap second = GetAdapters(platform);
    if (first != second)
        problems += "two listings differ\n";
    std::ostringstream line;
    bool tap = false;
    for (const auto& [guid, info] : first) {
        const std::string name = zarv::text::WideToUtf8(info.friendlyName);
        if (name == "lo")
            problems += "loopback listed\n";
        if (name == "ztap0")
            tap = info.description.find(L"TAP") != std::wstring::npos;
        if (name == "zv0" || name == "zv1")
            line << name << "=" << zarv::text::WideToUtf8(guid) << " ";
    }
    if (!tap)
        problems += "TAP link missing or not described as TAP\n";
    if (first.size() != 3)
        problems += "expected 3 adapters, got " + std::to_string(first.size()) + "\n";
    return line.str();
}

CAdapterInfo Find(const AdapterMap& map, const std::string& name)
{
    for (const auto& [guid, info] : map)
        if (zarv::text::WideToUtf8(info.friendlyName) == name)
            return info;
    return {};
}

// Reverts every test link and checks that resolv.conf is the original again.
void RevertAll(const AdapterDnsPlatform& platform, const AdapterMap& adapters, std::string& problems)
{
    for (const char* link : kLinks)
        if (RevertAdapterDns(platform, Find(adapters, link)) != 0)
            problems += std::string("reverting ") + link + " failed\n";
    if (ReadFileText("/etc/resolv.conf") != kOriginal)
        problems += "resolv.conf not restored: '" + ReadFileText("/etc/resolv.conf") + "'\n";
}

// Points every test link at the resolver; returns the adapter listing used.
AdapterMap RedirectAll(const AdapterDnsPlatform& platform, std::string& problems)
{
    const AdapterMap adapters = GetAdapters(platform);
    for (const char* link : kLinks)
        if (SetAdapterDns(platform, Find(adapters, link), L"127.0.0.3", L"", true) != 0)
            problems += std::string("redirecting ") + link + " failed\n";
    return adapters;
}

class AdapterDnsNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to create network and mount namespaces";
        hostResolv_ = ReadFileText("/etc/resolv.conf");
        root_ = std::make_unique<zarv::test::ScratchRoot>();
        shared_ = root_->path() / "namespace-resolv.conf";
        zarv::test::WriteFileText(shared_, kOriginal);
        zarv::test::WriteFileText(root_->path() / "etc" / "resolv.conf", "");
        auto responder = std::make_shared<std::unique_ptr<zarv::testbed::CZarvCloud>>();
        const fs::path root = root_->path();
        const fs::path shared = shared_;
        holder_ = std::make_unique<NamespaceHolder>(
            CLONE_NEWNET | CLONE_NEWNS, [=] { return SetUpNamespaces(root, shared, *responder); },
            [=] {
                if (*responder)
                    (*responder)->Stop();
            });
        if (holder_->Unsupported()) {
            const std::string status = holder_->Status();
            holder_.reset();
            GTEST_SKIP() << status;
        }
        ASSERT_EQ(holder_->Status(), "");
    }

    void TearDown() override
    {
        if (holder_) {
            EXPECT_EQ(holder_->End(30000), 0) << "namespace holder did not end cleanly";
        }
        if (hostResolv_) {
            EXPECT_EQ(ReadFileText("/etc/resolv.conf"), *hostResolv_) << "the host's resolver configuration changed";
        }
        root_.reset();
    }

    // Runs `body` in the namespaces and returns the child's report; with `pid` the child is left
    // running (its pid there) once `until` was reported.
    std::string InNamespaces(const std::function<std::string(int)>& body, const std::string& until, pid_t* pid = nullptr)
    {
        return holder_->Run(body, until, 120000, pid);
    }

    std::optional<std::string> hostResolv_; // unset until read: a test skipped before has nothing to compare
    std::unique_ptr<zarv::test::ScratchRoot> root_;
    fs::path shared_;
    std::unique_ptr<NamespaceHolder> holder_;
};

TEST_F(AdapterDnsNamespaceTest, RedirectionIsAnsweredByTheResolverAndRevertRestoresTheFile)
{
    const std::string report = InNamespaces(
        [](int fd) {
            std::string problems;
            const AdapterDnsPlatform platform = MakeSystemAdapterDnsPlatform();
            WriteAll(fd, "LINKS " + ListedLinks(platform, problems) + "\n");
            const AdapterMap adapters = RedirectAll(platform, problems);
            if (ReadFileText("/etc/resolv.conf").find("nameserver 127.0.0.3\n") == std::string::npos)
                problems += "resolv.conf does not name the resolver\n";
            std::string out;
            const int rc = RunTool({"getent", "hosts", "probe.zarv.test"}, 30000, &out);
            if (rc != 0 || out.find("198.51.100.7") == std::string::npos)
                problems += "getent: status " + std::to_string(rc) + ", output '" + out + "'\n";
            RevertAll(platform, adapters, problems);
            return problems;
        },
        "DONE\n");
    EXPECT_NE(report.find("OK\n"), std::string::npos) << report;
    EXPECT_NE(report.find("zv0={"), std::string::npos) << report;
    EXPECT_EQ(ReadFileText(shared_), kOriginal);
}

TEST_F(AdapterDnsNamespaceTest, BackupOnDiskOutlivesAKilledProcess)
{
    pid_t redirector = -1;
    const std::string first = InNamespaces(
        [](int fd) {
            std::string problems;
            const AdapterDnsPlatform platform = MakeSystemAdapterDnsPlatform();
            WriteAll(fd, "LINKS " + ListedLinks(platform, problems) + "\n");
            RedirectAll(platform, problems);
            if (!problems.empty())
                return problems;
            WriteAll(fd, "REDIRECTED\n");
            for (;;)
                ::pause(); // killed here by the test
        },
        "REDIRECTED\n", &redirector);
    ASSERT_NE(first.find("REDIRECTED\n"), std::string::npos) << first;
    ::kill(redirector, SIGKILL);
    EXPECT_EQ(Reap(redirector, 30000), -1);
    EXPECT_NE(ReadFileText(shared_).find("nameserver 127.0.0.3\n"), std::string::npos);

    const std::string second = InNamespaces(
        [](int fd) {
            std::string problems;
            const AdapterDnsPlatform platform = MakeSystemAdapterDnsPlatform();
            WriteAll(fd, "LINKS " + ListedLinks(platform, problems) + "\n");
            const AdapterMap adapters = GetAdapters(platform);
            for (const char* link : kLinks)
                if (!HasDnsBackup(platform, Find(adapters, link).guid))
                    problems += std::string("no backup found for ") + link + "\n";
            RevertAll(platform, adapters, problems);
            return problems;
        },
        "DONE\n");
    EXPECT_NE(second.find("OK\n"), std::string::npos) << second;
    // Both processes derived the same GUIDs for the same links.
    auto links = [](const std::string& report) {
        const size_t at = report.find("LINKS ");
        return at == std::string::npos ? std::string("?") : report.substr(at, report.find('\n', at) - at);
    };
    EXPECT_EQ(links(first), links(second));
    EXPECT_EQ(ReadFileText(shared_), kOriginal);
}

} // namespace
