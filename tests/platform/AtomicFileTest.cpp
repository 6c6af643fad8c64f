#include "platform/AtomicFile.h"

#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A pid that no process has: a child that has ended and been reaped.
pid_t DeadPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// Temporary files of killed writers go: a write takes those of its own file (the folder may be
// shared), a sweep of the folder all of them. Those of live writers and every name that is not
// ours stay.
TEST(AtomicFileTest, OnlyWhatDeadWritersLeftIsRemoved)
{
    zarv::test::TempDir dir;
    const std::string dead = std::to_string(DeadPid());
    const std::string live = std::to_string(::getpid());
    const std::string hex = "0123456789abcdef";
    const std::string ownStale = "resolv.conf." + dead + "." + hex + ".tmp";
    const std::set<std::string> otherStale = {
        "NameServer.v." + dead + ".fedcba9876543210.tmp",
        "DnsBackup.v." + dead + "." + hex + ".tmp",
        "resolv.conf.auto." + dead + "." + hex + ".tmp",
    };
    const std::set<std::string> kept = {
        "resolv.conf." + live + "." + hex + ".tmp", // its writer may be busy with it
        "notes.tmp",
        "x." + dead + ".0123456789ABCDEF.tmp",
        "x." + dead + ".0123456789abcde.tmp",
        "x." + dead + "." + hex + ".tmp.bak",
        "x.1a." + hex + ".tmp",
        "x.0." + hex + ".tmp",
        "." + dead + "." + hex + ".tmp",
        "x.." + hex + ".tmp",
    };
    std::set<std::string> all = kept;
    all.insert(otherStale.begin(), otherStale.end());
    all.insert(ownStale);
    for (const auto& name : all)
        zarv::test::WriteFileText(dir / name, "left");

    std::string error;
    ASSERT_TRUE(zarv::platform::WriteFileAtomically(dir / "resolv.conf", "new", error)) << error;
    all.erase(ownStale);
    all.insert("resolv.conf");
    EXPECT_EQ(Names(dir.path()), all);

    zarv::platform::RemoveStaleTempFiles(dir.path());
    std::set<std::string> expected = kept;
    expected.insert("resolv.conf");
    EXPECT_EQ(Names(dir.path()), expected);
    EXPECT_EQ(zarv::test::ReadFileText(dir / "resolv.conf"), "new");
}

} // namespace
