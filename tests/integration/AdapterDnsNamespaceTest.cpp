// Redirection and restore of adapter DNS on real links inside a network and mount namespace
// that the test creates: veth and TAP links, a bind-mounted /etc/resolv.conf, a DNS responder
// on 127.0.0.3 and `getent` as the resolver's client. The host's network and files are not touched.
#include "platform/TextConv.h"
#include "platform/linux/ProcessLauncher.h"
#include "service/redirect/AdapterDns.h"
#include "service/redirect/NetworkEditorReg.h"
#include "support/FileChangeKiller.h"
#include "support/Namespaces.h"
#include "support/RunLimited.h"
#include "support/ScratchRoot.h"
#include "support/TestFiles.h"
#include "testbed/ZarvCloud.h"

#include <gtest/gtest.h>

#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <iostream>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using zarv::test::ReadFileText;
using zarv::test::NamespaceHolder;
using zarv::test::ReadUntil;
using zarv::test::Reap;
using zarv::test::RunLimited;
using zarv::test::WriteAll;

namespace {

const std::string kOriginal = "# resolver configuration of the test namespace\nnameserver 192.0.2.53\noptions timeout:1 attempts:2\n";
const char* const kLinks[] = {"zv0", "zv1"};

std::string Run(const std::vector<std::string>& argv)
{
    const auto r = RunLimited(argv, 20000);
    return r.Succeeded() ? std::string() : argv[0] + " " + argv[1] + " ... exited with " + std::to_string(r.exitCode) + "\n";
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
std::string ListedLinks(const zarv::platform::Facilities& platform, std::string& problems)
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

// No local resolver runs in these namespaces, so it cannot name its addresses.
std::vector<std::string> NoResolver()
{
    return {};
}

// Reverts every test link and checks that resolv.conf is the original again.
void RevertAll(const zarv::platform::Facilities& platform, const AdapterMap& adapters, std::string& problems)
{
    for (const char* link : kLinks)
        if (RevertAdapterDns(platform, Find(adapters, link), NoResolver) != 0)
            problems += std::string("reverting ") + link + " failed\n";
    if (ReadFileText("/etc/resolv.conf") != kOriginal)
        problems += "resolv.conf not restored: '" + ReadFileText("/etc/resolv.conf") + "'\n";
}

// Points every test link at the resolver; returns the adapter listing used.
AdapterMap RedirectAll(const zarv::platform::Facilities& platform, std::string& problems)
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
    // running (its pid there) once `until` was reported, and the rest of its report is read from
    // `running_`.
    std::string InNamespaces(const std::function<std::string(int)>& body, const std::string& until, pid_t* pid = nullptr)
    {
        return holder_->Run(body, until, 120000, pid, pid != nullptr ? &running_ : nullptr);
    }

    std::optional<std::string> hostResolv_; // unset until read: a test skipped before has nothing to compare
    std::unique_ptr<zarv::test::ScratchRoot> root_;
    fs::path shared_;
    std::unique_ptr<NamespaceHolder> holder_;
    zarv::platform::linuxos::UniqueFd running_; // the report of the child left running
};

TEST_F(AdapterDnsNamespaceTest, RedirectionIsAnsweredByTheResolverAndRevertRestoresTheFile)
{
    const std::string report = InNamespaces(
        [](int fd) {
            std::string problems;
            const zarv::platform::Facilities platform = zarv::platform::MakeMachineFacilities();
            WriteAll(fd, "LINKS " + ListedLinks(platform, problems) + "\n");
            const AdapterMap adapters = RedirectAll(platform, problems);
            if (ReadFileText("/etc/resolv.conf").find("nameserver 127.0.0.3\n") == std::string::npos)
                problems += "resolv.conf does not name the resolver\n";
            const auto lookup = RunLimited({"getent", "hosts", "probe.zarv.test"}, 30000);
            if (!lookup.Succeeded() || lookup.output.find("198.51.100.7") == std::string::npos)
                problems += "getent: status " + std::to_string(lookup.exitCode) + ", output '" + lookup.output + "'\n";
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
            const zarv::platform::Facilities platform = zarv::platform::MakeMachineFacilities();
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
            const zarv::platform::Facilities platform = zarv::platform::MakeMachineFacilities();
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

// The facilities the adapter DNS editors use on this machine.
zarv::platform::Facilities Editors()
{
    return zarv::platform::MakeMachineFacilities();
}

// The resolver's address, given instead of asked for.
std::vector<std::string> Listening()
{
    return {"127.0.0.3"};
}

// Every file and folder below the machine root's etc/ and var/, with the content of each file:
// the state redirecting and restoring work on. etc/resolv.conf is read from `resolvConf`, the
// file the namespace sees there.
std::string MachineFiles(const fs::path& root, const fs::path& resolvConf)
{
    std::map<std::string, std::string> files;
    for (const char* top : {"etc", "var"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root / top, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = fs::relative(it->path(), root).string();
            if (it->is_symlink())
                files[name] = "-> " + fs::read_symlink(it->path()).string();
            else if (it->is_directory())
                files[name] = "(folder)";
            else
                files[name] = ReadFileText(name == "etc/resolv.conf" ? resolvConf : it->path());
        }
    }
    std::string out;
    for (const auto& [name, content] : files)
        out += name + ": " + content + "\n";
    return out;
}

// A restarted service repairs whatever a kill during a redirection or a restore left behind. The
// process is killed as it enters each of its file-changing system calls in turn; a new process
// then reverts (after redirecting again, in half of the runs), and every file below the machine
// root must be as at the start: the adapters' servers, no backup, resolv.conf byte for byte, no
// temporary file. With a bind-mounted resolv.conf (rewritten in place) and a plain one (replaced
// by a rename), with only automatic adapters and with a static one among them.
TEST_F(AdapterDnsNamespaceTest, KillAtAnyFileChangeIsRepairedByTheNextProcess)
{
    struct Case {
        bool bindMounted;
        bool zv1Static; // zv0 obtains its servers automatically
        bool killRevert;           // else the redirection is killed
        bool redirectAgain;        // the recovery redirects before it reverts
    };
    std::vector<Case> cases;
    for (bool bindMounted : {true, false})
        for (bool zv1Static : {false, true})
            for (bool killRevert : {false, true})
                for (bool redirectAgain : {false, true})
                    cases.push_back({bindMounted, zv1Static, killRevert, redirectAgain});

    for (const Case& c : cases) {
        const std::string what = std::string(c.bindMounted ? "bind-mounted" : "plain") + " resolv.conf, zv1 " +
                                 (c.zv1Static ? "static" : "automatic") + ", killing the " +
                                 (c.killRevert ? "restore" : "redirection") + ", recovery " +
                                 (c.redirectAgain ? "redirects and reverts" : "reverts");
        SCOPED_TRACE(what);
        const fs::path root = c.bindMounted ? root_->path() : root_->path() / "plain";
        const fs::path resolvConf = c.bindMounted ? shared_ : root / "etc" / "resolv.conf";
        // Fresh state; the bind-mounted file keeps its inode.
        fs::remove_all(root / "var");
        fs::create_directories(root / "etc");
        for (const auto& e : fs::directory_iterator(root / "etc"))
            if (e.path() != root / "etc" / "resolv.conf")
                fs::remove_all(e.path());
        zarv::test::WriteFileText(resolvConf, kOriginal);
        auto useRoot = [&] {
            if (!c.bindMounted)
                ::setenv("OSN_ZARV_ROOT", root.c_str(), 1);
        };

        const std::string setup = InNamespaces(
            [&](int) {
                useRoot();
                const zarv::platform::Facilities platform = Editors();
                const AdapterMap adapters = GetAdapters(platform);
                const bool set = CNetworkEditorReg(platform).SetDns(Find(adapters, "zv0").guid, L"", L"") == 0 &&
                                 CNetworkEditorReg(platform).SetDns(Find(adapters, "zv1").guid,
                                                                    c.zv1Static ? L"198.51.100.53" : L"",
                                                                    c.zv1Static ? L"198.51.100.54" : L"") == 0;
                return std::string(set ? "" : "setting the adapters' servers failed\n");
            },
            "DONE\n");
        ASSERT_NE(setup.find("OK\n"), std::string::npos) << setup;
        const std::string start = MachineFiles(root, resolvConf);

        int tried = 0;
        int recovered = 0;
        bool wentThrough = false;
        for (int n = 1; n < 1000; ++n) {
            pid_t child = -1;
            const std::string ready = InNamespaces(
                [&](int fd) {
                    useRoot();
                    const zarv::platform::Facilities platform = Editors();
                    std::string problems;
                    const AdapterMap adapters = c.killRevert ? RedirectAll(platform, problems) : GetAdapters(platform);
                    WriteAll(fd, problems.empty() ? "TRACED\n" : "FAILED: " + problems + "TRACED\n");
                    if (!zarv::test::StopForFileChangeKiller())
                        return std::string("UNTRACEABLE\n");
                    if (!c.killRevert)
                        RedirectAll(platform, problems);
                    else
                        for (const char* link : kLinks)
                            if (RevertAdapterDns(platform, Find(adapters, link), Listening) != 0)
                                problems += std::string("reverting ") + link + " failed\n";
                    return problems;
                },
                "TRACED\n", &child);
            const zarv::test::FileChangeRun run = zarv::test::KillAtFileChange(child, n, 60000);
            ASSERT_EQ(ready, "TRACED\n");
            if (!run.killed) {
                const std::string rest = ReadUntil(running_.Get(), "DONE\n", 10000);
                if (rest.find("UNTRACEABLE") != std::string::npos)
                    GTEST_SKIP() << "system calls cannot be traced here";
                ASSERT_TRUE(run.error.empty()) << run.error;
                ASSERT_EQ(rest, "OK\nDONE\n") << "the run without a kill failed";
            }
            ++tried;

            const std::string recovery = InNamespaces(
                [&](int) {
                    useRoot();
                    const zarv::platform::Facilities platform = Editors();
                    std::string problems;
                    const AdapterMap adapters = c.redirectAgain ? RedirectAll(platform, problems) : GetAdapters(platform);
                    for (const char* link : kLinks) {
                        const CAdapterInfo adapter = Find(adapters, link);
                        const uint32_t expected = HasDnsBackup(platform, adapter.guid) ? 0 : 2;
                        if (RevertAdapterDns(platform, adapter, Listening) != expected)
                            problems += std::string("reverting ") + link + " did not give " + std::to_string(expected) + "\n";
                    }
                    return problems;
                },
                "DONE\n");
            const std::string now = MachineFiles(root, resolvConf);
            EXPECT_NE(recovery.find("OK\n"), std::string::npos) << "killed at file change " << n << ": " << recovery;
            EXPECT_EQ(now, start) << "killed at file change " << n;
            if (now != start || recovery.find("OK\n") == std::string::npos)
                break;
            ++recovered;
            wentThrough = !run.killed;
            if (wentThrough)
                break; // every call was a kill point
        }
        EXPECT_TRUE(wentThrough) << "no run went through without a kill";
        std::cout << "[ kill points ] " << what << ": " << tried << " tried, " << recovered << " recovered" << std::endl;
    }
}

} // namespace
