#include "platform/linux/SmallFile.h"

#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>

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
        std::string text = "stale";
        ASSERT_TRUE(ReadSmallFile(dir / c.name, text, c.limit));
        EXPECT_EQ(text, c.expected);
    }
}

TEST(SmallFileTest, FilesWithoutASizeAreReadAndFailuresSayWhy)
{
    // /proc reports no size; its text is there all the same.
    std::string stat;
    ASSERT_TRUE(ReadSmallFile("/proc/self/stat", stat));
    EXPECT_NE(stat.find(") "), std::string::npos) << stat;

    zarv::test::TempDir dir;
    std::string text = "kept";
    errno = 0;
    EXPECT_FALSE(ReadSmallFile(dir / "missing", text));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(ReadSmallFile(dir.path(), text));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(text, "kept") << "a failed read leaves the text alone";
}

} // namespace
