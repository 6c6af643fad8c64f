/*
 * Tests DeployCertificate, which runs the certificate tool over the folders named in a Firefox
 * profile list, using a fake launcher that records each call's argument list, run-as user and time
 * limit. Each test builds a Machine: a temporary home holding an empty tool file, a certificate
 * file and a firefox folder, plus a deployment record that points at them for the current user. A
 * test writes a profile list, calls DeployCertificate, then checks the recorded calls, the return
 * value and the records captured by LogRecorder. Working setups expect an sql run and then a dbm
 * run per folder; broken ones expect no call at all.
 */
#include "service/provision/CertificateDeployment.h"

#include "support/FakeProcessLauncher.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using zarv::platform::ProcessResult;
using zarv::test::FakeProcessLauncher;
using zarv::test::LogRecorder;
using zarv::test::TempDir;

namespace {

// Missing parent folders are created first, so one call can place a file deep in the temporary
// tree; the binary stream writes the text byte for byte, with no newline translation.
void Write(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every test builds its own Machine, so each case starts from a fresh temporary folder that all of
// the record's paths point into.
struct Machine {
    TempDir dir;
    CertificateDeployment record;
    fs::path firefox;

    Machine()
    {
        firefox = dir / "home/.mozilla/firefox";
        fs::create_directories(firefox);
        // The tool is written empty because it is never executed (every call goes to the fake
        // launcher), so only its existence counts; the "no tool" case removes it.
        Write(dir / "NSS/certutil", "");
        Write(dir / "product/ca.der", "der");
        // A nonzero session and the process's own ids make a working setup: the "session 0" case
        // and the "owned by someone else" case (uid plus one) each break one of these.
        record.sessionId = 2;
        record.certutilPath = (dir / "NSS/certutil").wstring();
        record.certificatePath = (dir / "product/ca.der").wstring();
        record.nickname = L"Ostrel Cloud";
        record.profileListPath = (firefox / "profiles.ini").wstring();
        record.user.name = "me";
        record.user.uid = ::getuid();
        record.user.gid = ::getgid();
        record.user.groups = {::getgid()};
        record.user.home = dir / "home";
    }
    // These give the narrow-string paths exactly as they appear in the launcher's argv.
    std::string cert() const { return (dir / "product/ca.der").string(); }
    std::string tool() const { return (dir / "NSS/certutil").string(); }
};

// The expected argv for one run adds the certificate under the nickname with trust "CT,," into the
// database named prefix:folder, for example "sql:" followed by the full path of
// Profiles/a.default.
std::vector<std::string> Expected(const Machine& m, const std::string& prefix, const fs::path& folder)
{
    return {m.tool(), "-A", "-n", "Ostrel Cloud", "-t", "CT,,", "-d", prefix + ":" + folder.string(), "-i", m.cert()};
}

} // namespace

TEST(DeployCertificateTest, TwoProfilesGiveSqlThenDbmForEachAsTheUser)
{
    Machine m;
    fs::create_directories(m.firefox / "Profiles/a.default");
    fs::create_directories(m.dir / "elsewhere/b");
    // Profile0 is relative and resolves under the firefox folder; Profile1 is absolute
    // (IsRelative=0) and lies outside it, yet it is still deployed.
    Write(m.firefox / "profiles.ini", "[General]\nVersion=2\n[Profile0]\nIsRelative=1\nPath=Profiles/a.default\n"
                                      "[Profile1]\nIsRelative=0\nPath=" + (m.dir / "elsewhere/b").string() + "\n");
    FakeProcessLauncher launcher;
    EXPECT_EQ(DeployCertificate(m.record, launcher), 0);
    // Two folders times two database prefixes give 4 calls, in list order, with sql before dbm for
    // each folder.
    ASSERT_EQ(launcher.calls.size(), 4u);
    EXPECT_EQ(launcher.calls[0].argv, Expected(m, "sql", m.firefox / "Profiles/a.default"));
    EXPECT_EQ(launcher.calls[1].argv, Expected(m, "dbm", m.firefox / "Profiles/a.default"));
    EXPECT_EQ(launcher.calls[2].argv, Expected(m, "sql", m.dir / "elsewhere/b"));
    EXPECT_EQ(launcher.calls[3].argv, Expected(m, "dbm", m.dir / "elsewhere/b"));
    // Every run must be made as the record's user and must have a positive time limit.
    for (const auto& c : launcher.calls) {
        ASSERT_TRUE(c.runAs.has_value());
        EXPECT_EQ(c.runAs->uid, m.record.user.uid);
        EXPECT_GT(c.timeLimit.count(), 0);
    }
}

// Each case breaks one thing in a working setup, and DeployCertificate must then launch nothing.
// warningPrefix chooses the log check: silence, any warning as the first record, or a record that
// starts with the given text.
TEST(DeployCertificateTest, NothingRunsTable)
{
    struct Case {
        const char* name;
        std::function<void(Machine&)> setup;
        std::string warningPrefix; // empty: no record at all; "*": some warning
    };
    const std::vector<Case> cases = {
        {"session 0", [](Machine& m) { m.record.sessionId = 0; }, ""},
        {"no tool", [](Machine& m) { fs::remove(m.dir / "NSS/certutil"); }, ""},
        {"no certificate", [](Machine& m) { fs::remove(m.dir / "product/ca.der"); }, ""},
        {"no profile list", [](Machine& m) { fs::remove(m.firefox / "profiles.ini"); }, ""},
        {"empty profile list", [](Machine& m) { Write(m.firefox / "profiles.ini", ""); }, ""},
        {"profile folder missing", [](Machine& m) { fs::remove_all(m.firefox / "p"); }, ""},
        {"list owned by someone else", [](Machine& m) { m.record.user.uid += 1; }, "Cannot read the profile list"},
        {"list is a FIFO",
         [](Machine& m) {
             // A named pipe in place of the list: a plain open for reading would wait for a
             // writer, and the expected warning shows the list is refused instead.
             fs::remove(m.firefox / "profiles.ini");
             ASSERT_EQ(::mkfifo((m.firefox / "profiles.ini").c_str(), 0600), 0);
         },
         "Cannot read the profile list"},
        {"list is a link",
         [](Machine& m) {
             fs::remove(m.firefox / "profiles.ini");
             // The link's target is a valid list, so the refusal comes only from the list being a
             // link.
             Write(m.dir / "real.ini", "[Profile0]\nPath=p\n");
             fs::create_symlink(m.dir / "real.ini", m.firefox / "profiles.ini");
         },
         "Cannot read the profile list"},
        {"list over 1 MiB",
         [](Machine& m) { Write(m.firefox / "profiles.ini", "[Profile0]\nPath=p\n" + std::string(2 << 20, ';')); },
         "Cannot read the profile list"},
        {"path leaves the folder", [](Machine& m) { Write(m.firefox / "profiles.ini", "[Profile0]\nPath=../p\n"); },
         "*"},
    };
    // Each case gets a fresh Machine with folder p and a valid one-profile list, and setup runs
    // after that so it can remove or overwrite parts of it.
    for (const auto& c : cases) {
        Machine m;
        fs::create_directories(m.firefox / "p");
        Write(m.firefox / "profiles.ini", "[Profile0]\nPath=p\n");
        c.setup(m);
        LogRecorder log;
        FakeProcessLauncher launcher;
        DeployCertificate(m.record, launcher);
        EXPECT_TRUE(launcher.calls.empty()) << c.name;
        if (c.warningPrefix.empty())
            EXPECT_TRUE(log.Records().empty()) << c.name;
        else if (c.warningPrefix == "*")
            EXPECT_TRUE(!log.Records().empty() && log.Records()[0].severity == zarv::log::warning) << c.name;
        else
            EXPECT_TRUE(log.ContainsPrefix(c.warningPrefix)) << c.name;
    }
}

// The certificate sits behind a folder the user cannot search, so the deploy must warn before
// launching anything.
TEST(DeployCertificateTest, CertificateTheUserCannotReadIsAWarningNotARun)
{
    Machine m;
    fs::create_directories(m.firefox / "p");
    Write(m.firefox / "profiles.ini", "[Profile0]\nPath=p\n");
    // Root ignores permission bits, so the record is moved to another account's ids and the list
    // is handed to that account; only the certificate then stays out of reach.
    if (::geteuid() == 0) {
        // Root reads everything: deploy for another account that owns the list but not the folder.
        m.record.user.uid = m.record.user.gid = 65534;
        m.record.user.groups = {65534};
        ASSERT_EQ(::chown((m.firefox / "profiles.ini").c_str(), 65534, 65534), 0);
    }
    // Read and write without execute stops lookups through the folder; full rights are restored
    // afterwards so the temporary folder can still be removed.
    fs::permissions(m.dir / "product", fs::perms::owner_write | fs::perms::owner_read);
    LogRecorder log;
    FakeProcessLauncher launcher;
    DeployCertificate(m.record, launcher);
    fs::permissions(m.dir / "product", fs::perms::owner_all);
    EXPECT_TRUE(launcher.calls.empty());
    EXPECT_TRUE(log.ContainsPrefix("The certificate "));
}

TEST(DeployCertificateTest, FailedRunIsAWarningWithItsExitStatus)
{
    Machine m;
    fs::create_directories(m.firefox / "p");
    Write(m.firefox / "profiles.ini", "[Profile0]\nPath=p\n");
    FakeProcessLauncher launcher;
    launcher.answer = [](const std::vector<std::string>& argv) {
        // argv[7] is the -d value, so only the dbm run fails, with status 255; the sql run gets a
        // default result. The expected warning shows the output's trailing newline as a space.
        return argv[7].rfind("dbm:", 0) == 0 ? ProcessResult::Exited(255, "bad database\n") : ProcessResult{};
    };
    LogRecorder log;
    EXPECT_EQ(DeployCertificate(m.record, launcher), 1);
    EXPECT_TRUE(log.Contains(zarv::log::warning, "certutil dbm:" + (m.firefox / "p").string() +
                                                      " failed with exit status 255: bad database "));
}

TEST(DeployCertificateTest, RequestsDuringARunFoldIntoOneMoreRun)
{
    Machine m;
    fs::create_directories(m.firefox / "p");
    Write(m.firefox / "profiles.ini", "[Profile0]\nPath=p\n");
    FakeProcessLauncher launcher;
    // inside counts tool runs in progress at the same time; any value above 1 means two runs
    // overlapped.
    std::atomic<int> inside{0};
    bool overlapped = false;
    // While the first run's first tool runs, three more requests arrive for the session.
    launcher.answer = [&](const std::vector<std::string>&) {
        if (++inside > 1)
            overlapped = true;
        // During the first run's first tool call, three more requests are made and joined. They
        // must return without waiting for that run, which is blocked on the join, and they must
        // leave behind exactly one further run.
        if (launcher.calls.size() == 1) {
            std::vector<std::thread> others;
            for (int i = 0; i < 3; ++i)
                others.emplace_back([&] { DeployCertificate(m.record, launcher); });
            for (auto& t : others)
                t.join();
        }
        --inside;
        return ProcessResult{};
    };
    DeployCertificate(m.record, launcher);
    EXPECT_FALSE(overlapped);
    // Three requests fold into one run: 2 calls from the first run plus 2 from the folded run give
    // 4.
    EXPECT_EQ(launcher.calls.size(), 4u); // the first run and one folded run, sql and dbm each
}

TEST(DeployCertificateTest, ObserverDeploysOnlyForAnExistingEntry)
{
    Machine m;
    fs::create_directories(m.firefox / "p");
    auto launcher = std::make_shared<FakeProcessLauncher>();
    CFileChangeObserverFirefoxProfile observer(m.record, launcher);
    // With no profile list present, a change launches nothing; once a list with one entry exists,
    // a change gives that entry's sql and dbm runs.
    observer.OnFileChanged(m.record.profileListPath);
    EXPECT_TRUE(launcher->calls.empty());
    Write(m.firefox / "profiles.ini", "[Profile0]\nPath=p\n");
    observer.OnFileChanged(m.record.profileListPath);
    EXPECT_EQ(launcher->calls.size(), 2u);
}
