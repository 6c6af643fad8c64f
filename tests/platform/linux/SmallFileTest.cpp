/*
 * Tests whole-file reads of small files. ReadSmallFile is checked with size limits, on files that
 * report no size, and on its errno and output after a failure. ReadUserOwnedFile is checked to
 * succeed only for a small regular file owned by the given user.
 */
#include "platform/linux/SmallFile.h"
#include "platform/Users.h"

#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using zarv::platform::linuxos::ReadSmallFile;

namespace {

TEST(SmallFileTest, ReadsTheWholeFileUpToItsLimit)
{
    zarv::test::TempDir dir;
    const std::string big(10000, 'x');
    zarv::test::WriteFileText(dir / "big", big + "y");
    zarv::test::WriteFileText(dir / "empty", "");

    struct Case {
        const char* name;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"big", 1 << 20, big + "y"},
        {"big", 10000, big}, // cut at the limit, the rest never read
        {"big", 5, "xxxxx"},
        {"empty", 1 << 20, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        // text starts non-empty so each case shows that a successful read replaces it rather than
        // appending.
        std::string text = "stale";
        ASSERT_TRUE(ReadSmallFile(dir / c.name, text, c.limit));
        EXPECT_EQ(text, c.expected);
    }
}

TEST(SmallFileTest, FilesWithoutASizeAreReadAndFailuresSayWhy)
{
    // /proc reports no size; its text is there all the same.
    std::string stat;
    // Uses the default limit; the ") " after the parenthesised command name shows real content was
    // read.
    ASSERT_TRUE(ReadSmallFile("/proc/self/stat", stat));
    EXPECT_NE(stat.find(") "), std::string::npos) << stat;

    zarv::test::TempDir dir;
    std::string text = "kept";
    // errno is cleared so the ENOENT check reflects only this call.
    errno = 0;
    EXPECT_FALSE(ReadSmallFile(dir / "missing", text));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(ReadSmallFile(dir.path(), text));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(text, "kept") << "a failed read leaves the text alone";
}

} // namespace

namespace {

// A profile list is the user's file; root reads it without trusting anything about it.
TEST(SmallFileTest, UserOwnedFileIsReadOnlyWhenItIsTheUsersSmallRegularFile)
{
    zarv::test::TempDir dir;
    const uint32_t me = ::geteuid();
    zarv::test::WriteFileText(dir / "profiles.ini", "[General]\n");
    zarv::test::WriteFileText(dir / "big", std::string(2048, 'x'));
    ::mkfifo((dir / "fifo").c_str(), 0600);
    std::filesystem::create_symlink(dir / "profiles.ini", dir / "link");
    struct Case {
        std::string path;
        uint32_t owner;
        bool ok;
    };
    // Owner mismatch, 2048 bytes against the 1024 limit passed below, FIFO, symbolic link, folder,
    // endless device and missing file all fail; only the owner's small regular file succeeds.
    const Case cases[] = {
        {(dir / "profiles.ini").string(), me, true},
        {(dir / "profiles.ini").string(), me + 1, false}, // someone else's
        {(dir / "big").string(), me, false},              // over the limit below
        {(dir / "fifo").string(), me, false},             // would block a plain open
        {(dir / "link").string(), me, false},             // a link the user placed
        {dir.path().string(), me, false},                 // a folder
        {"/dev/zero", 0, false},                          // endless
        {(dir / "missing").string(), me, false},
    };
    for (const Case& c : cases) {
        std::string text, problem;
        EXPECT_EQ(zarv::platform::ReadUserOwnedFile(c.path, c.owner, text, problem, 1024), c.ok) << c.path;
        // problem is filled exactly when the read fails, and stays empty on success.
        EXPECT_EQ(problem.empty(), c.ok) << c.path << ": " << problem;
        if (c.ok) {
            EXPECT_EQ(text, "[General]\n");
        }
    }
}

} // namespace
