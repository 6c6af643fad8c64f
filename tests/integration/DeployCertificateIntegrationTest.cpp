// The real certutil importing into Firefox-layout profiles of the unprivileged `nobody`.
#include "service/provision/CertificateDeployment.h"

#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/linux/ProcessLauncher.h"
#include "support/CertMachine.h"
#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace zarv::platform;
using namespace std::chrono_literals;

namespace {

// The real launcher, counting the runs it is asked for.
class CountingLauncher : public IProcessLauncher {
public:
    // Atomic because in the monitor test, deployments the monitor starts call Run while the test
    // thread reads the count before and after Join.
    std::atomic<int> runs{0};
    // Counts the call, then hands the same argv and options to the real launcher, so the processes
    // run for real and only the count is added.
    ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options) override
    {
        ++runs;
        return real_.Run(argv, options);
    }

private:
    CProcessLauncher real_;
};

// ASSERT_TRUE in a void helper returns only from this helper, so a failed write is reported but
// the calling test carries on.
void WriteAs(const fs::path& p, const std::string& text, const UserAccount& user)
{
    ASSERT_TRUE(zarv::test::WriteFileAs(p, text, user)) << p;
}

// As with WriteAs, a failed ASSERT here ends only this helper, not the calling test.
void MkdirAs(const fs::path& p, const UserAccount& user)
{
    ASSERT_TRUE(zarv::test::MakeFoldersAs(p, user)) << p;
}

// `db` is a certutil database spec such as "sql:" or "dbm:" followed by the profile folder, listed
// as `user` so the user's own view of the database is checked.
std::string List(const std::string& certutil, const std::string& db, const UserAccount& user)
{
    return zarv::test::CertutilList(certutil, db, user);
}

using zarv::test::CertMachine;
using zarv::test::HasOstrelCloud;

// Checks only the direct entries of `folder`, not deeper ones; lstat judges a link by its own
// owner rather than its target's, and an empty folder passes.
void ExpectOwnedBy(const fs::path& folder, const UserAccount& user)
{
    for (const auto& e : fs::directory_iterator(folder)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid) << e.path();
    }
}

} // namespace

// Profile a is relative to the Firefox folder (IsRelative=1) and b is an absolute path elsewhere
// in the home, so both ways of naming a profile in profiles.ini are resolved.
TEST(DeployCertificateTest, TwoProfilesGetTheCertificateInSqlAndDbmOwnedByTheUser)
{
    CertMachine s;
    if (!s.skip.empty())
        GTEST_SKIP() << s.skip;
    const fs::path a = s.firefox / "Profiles/a.default-release";
    const fs::path b = s.nobody.home / "elsewhere/b";
    MkdirAs(a, s.nobody);
    MkdirAs(b, s.nobody);
    WriteAs(s.firefox / "profiles.ini",
            "[Profile0]\nName=a\nIsRelative=1\nPath=Profiles/a.default-release\n\n[Profile1]\nName=b\nIsRelative=0\nPath=" +
                b.string() + "\n",
            s.nobody);
    zarv::test::LogRecorder log;
    CountingLauncher launcher;
    // The recorded log messages are printed only when the result is not 0.
    EXPECT_EQ(DeployCertificate(s.record, launcher), 0) << ::testing::PrintToString(log.Messages());
    // Four runs, matching the two profiles times the two database formats checked below.
    EXPECT_EQ(launcher.runs, 4);
    for (const auto& folder : {a, b}) {
        for (const char* prefix : {"sql:", "dbm:"}) {
            const auto listing = List("/usr/bin/certutil", prefix + folder.string(), s.nobody);
            EXPECT_TRUE(HasOstrelCloud(listing)) << prefix << folder << "\n" << listing;
        }
        // cert9.db is the SQL-format NSS file and cert8.db the legacy DBM file, so both formats
        // must be on disk, not only listable.
        EXPECT_TRUE(fs::exists(folder / "cert9.db"));
        EXPECT_TRUE(fs::exists(folder / "cert8.db"));
        ExpectOwnedBy(folder, s.nobody);
    }
}

// chmod 0600 takes read access away from group and others, and the deployment must then stop
// before launching anything and log a line beginning "The certificate ".
TEST(DeployCertificateTest, UnreadableCertificateWarnsAndRunsNothing)
{
    CertMachine s;
    if (!s.skip.empty())
        GTEST_SKIP() << s.skip;
    MkdirAs(s.firefox / "p", s.nobody);
    WriteAs(s.firefox / "profiles.ini", "[Profile0]\nPath=p\n", s.nobody);
    ::chmod(zarv::text::WideToUtf8(s.record.certificatePath).c_str(), 0600);
    zarv::test::LogRecorder log;
    CountingLauncher launcher;
    // The return value is ignored: only the run count and the log are checked.
    DeployCertificate(s.record, launcher);
    EXPECT_EQ(launcher.runs, 0);
    EXPECT_TRUE(log.ContainsPrefix("The certificate "));
}

// A Firefox-style save (a temporary file renamed onto profiles.ini) that adds a profile deploys
// to it; after Join nothing runs any more.
TEST(FileChangeObserverFirefoxProfileTest, SaveAddingAProfileDeploysToItAndNothingAfterJoin)
{
    CertMachine s;
    if (!s.skip.empty())
        GTEST_SKIP() << s.skip;
    const fs::path a = s.firefox / "a", b = s.firefox / "b";
    MkdirAs(a, s.nobody);
    MkdirAs(b, s.nobody);
    WriteAs(s.firefox / "profiles.ini", "[Profile0]\nPath=a\n", s.nobody);
    // Held through a shared_ptr because the monitor keeps the launcher, while the test still reads
    // its count after Join.
    auto launcher = std::make_shared<CountingLauncher>();
    auto monitor = StartProfileMonitor(s.record, launcher);
    ASSERT_TRUE(monitor);

    // The new list is written under another name and renamed over profiles.ini, so the monitor
    // must notice a replaced file, not only one edited in place.
    WriteAs(s.firefox / "profiles.ini.tmp", "[Profile0]\nPath=a\n[Profile1]\nPath=b\n", s.nobody);
    fs::rename(s.firefox / "profiles.ini.tmp", s.firefox / "profiles.ini");
    // Bounded wait for the deployment the rename starts.
    for (int i = 0; i < 300 && !HasOstrelCloud(List("/usr/bin/certutil", "dbm:" + b.string(), s.nobody)); ++i)
        std::this_thread::sleep_for(100ms);
    // The wait above stops on the dbm listing, at most 300 × 100 ms = 30 s; the sql one is checked
    // only afterwards.
    EXPECT_TRUE(HasOstrelCloud(List("/usr/bin/certutil", "sql:" + b.string(), s.nobody)));
    EXPECT_TRUE(HasOstrelCloud(List("/usr/bin/certutil", "dbm:" + b.string(), s.nobody)));
    ExpectOwnedBy(b, s.nobody);

    // Stop, then Join: the count is taken only once the monitor's thread has ended.
    monitor->Stop();
    monitor->Join();
    const int before = launcher->runs;
    // A direct rewrite after Join; 300 ms later the count must be unchanged.
    WriteAs(s.firefox / "profiles.ini", "[Profile0]\nPath=a\n", s.nobody);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(launcher->runs, before);
}

// The watch makes the Firefox folders as the user; a link or a root-owned folder the user's side
// put in the way is refused and nothing is made through it.
TEST(FileChangeObserverFirefoxProfileTest, FoldersAreMadeAsTheUserFollowingNoLink)
{
    // `starts` is whether StartProfileMonitor is expected to return a monitor; `target` is the
    // root-made folder the arrangements may point at.
    struct Case {
        const char* name;
        std::function<void(const CertMachine&, const fs::path& target)> arrange;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"nothing there yet", [](const CertMachine&, const fs::path&) {}, true},
        {".mozilla is a link to a root folder",
         [](const CertMachine& s, const fs::path& target) { fs::create_directory_symlink(target, s.nobody.home / ".mozilla"); },
         false},
        {"firefox is a link",
         [](const CertMachine& s, const fs::path& target) {
             MkdirAs(s.nobody.home / ".mozilla", s.nobody);
             fs::create_directory_symlink(target, s.nobody.home / ".mozilla/firefox");
         },
         false},
        {".mozilla belongs to root",
         [](const CertMachine& s, const fs::path&) { fs::create_directories(s.nobody.home / ".mozilla"); }, false},
    };
    // Each case gets its own CertMachine; a GTEST_SKIP inside the loop skips all remaining cases.
    for (const auto& c : cases) {
        CertMachine s;
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        // Removed first so every case starts with no .mozilla, before `arrange` builds its own
        // layout.
        fs::remove_all(s.nobody.home / ".mozilla");
        // Created by the test process, not as nobody, and it must still be empty at the end,
        // showing that nothing was made through a link.
        const fs::path target = s.root.path() / "rootonly";
        fs::create_directories(target);
        c.arrange(s, target);
        zarv::test::LogRecorder log;
        auto monitor = StartProfileMonitor(s.record, std::make_shared<CountingLauncher>());
        EXPECT_EQ(monitor != nullptr, c.starts) << c.name;
        if (monitor) {
            monitor->Stop();
            monitor->Join();
            // lstat, so a link in place of either folder fails S_ISDIR instead of being followed.
            for (const auto& f : {s.nobody.home / ".mozilla", s.firefox}) {
                struct stat st {};
                ASSERT_EQ(::lstat(f.c_str(), &st), 0) << c.name;
                EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
                EXPECT_EQ(st.st_uid, s.nobody.uid) << c.name;
                // The 07777 mask also takes in the setuid, setgid and sticky bits, so these must
                // be clear and the mode exactly 0700.
                EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
            }
        } else {
            EXPECT_TRUE(log.ContainsPrefix("Cannot watch the profile list ")) << c.name;
        }
        EXPECT_TRUE(fs::is_empty(target)) << c.name;
    }
}
