/*
 * Table tests ParseProfileList, which turns profiles.ini text into absolute profile folders,
 * resolving relative ones against the folder "/home/u/ff", and collects warnings. Only sections
 * named Profile plus digits are read. A section rejected for its path adds one warning, while
 * ignored sections, comments and garbage lines add none. Each case gives the expected folders in
 * order and the number of warnings.
 */
#include "service/provision/ProfileList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zarv::provision::kMaxProfiles;
using zarv::provision::ParseProfileList;

namespace {

struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> folders; // expected, in order
    size_t warnings;
};

// Builds a list of valid relative sections p0, p1 and so on, used to overflow the profile cap.
std::string Many(size_t sections)
{
    std::string t;
    for (size_t i = 0; i < sections; ++i)
        t += "[Profile" + std::to_string(i) + "]\nIsRelative=1\nPath=p" + std::to_string(i) + "\n";
    return t;
}

// These are the folders the first n sections of Many resolve to, so Many(10000) must yield
// FirstN(kMaxProfiles).
std::vector<std::string> FirstN(size_t n)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back("/home/u/ff/p" + std::to_string(i));
    return v;
}

} // namespace

TEST(ProfileListTest, Table)
{
    // Cases to note: two bad UTF-8 sections warn twice while the third section still parses;
    // "./a/" equals "a", so it is dropped without a warning; "." and "a/.." both resolve to the
    // list's own folder and each warns; the cap drops the surplus with one warning in all.
    const std::vector<Case> cases = {
        {"relative and absolute",
         "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/abc.default\n\n"
         "[Profile1]\nIsRelative=0\nPath=/srv/ff/other\n",
         {"/home/u/ff/Profiles/abc.default", "/srv/ff/other"},
         0},
        {"missing IsRelative is relative", "[Profile3]\nPath=x\n", {"/home/u/ff/x"}, 0},
        {"IsRelative not a number is relative", "[Profile3]\nIsRelative=yes\nPath=x\n", {"/home/u/ff/x"}, 0},
        {"CRLF lines and spaces", "[Profile0]\r\nIsRelative = 1\r\nPath = a b\r\n", {"/home/u/ff/a b"}, 0},
        {"Profile without digits or with a tail is ignored",
         "[Profile]\nPath=a\n[Profile1x]\nPath=b\n[profile1]\nPath=c\n[Install1]\nPath=d\n", {}, 0},
        {"unterminated section header ignored", "[Profile0\nPath=a\n", {}, 0},
        {"dot-dot leaving the folder", "[Profile0]\nIsRelative=1\nPath=../../etc\n", {}, 1},
        {"dot-dot inside the path", "[Profile0]\nPath=a/../../b\n", {}, 1},
        {"dot-dot in an absolute path", "[Profile0]\nIsRelative=0\nPath=/srv/../root\n", {}, 1},
        {"empty Path", "[Profile0]\nIsRelative=1\nPath=\n", {}, 1},
        {"no Path", "[Profile0]\nIsRelative=1\n", {}, 1},
        {"relative Path with IsRelative 0", "[Profile0]\nIsRelative=0\nPath=abc\n", {}, 1},
        {"absolute Path with IsRelative 1", "[Profile0]\nIsRelative=1\nPath=/root\n", {}, 1},
        {"invalid UTF-8", "[Profile0]\nPath=a\xff\xfe\n[Profile1]\nPath=\xc0\xaf\n[Profile2]\nPath=ok\n",
         {"/home/u/ff/ok"}, 2},
        {"surrogate in UTF-8", "[Profile0]\nPath=\xed\xa0\x80\n", {}, 1},
        {"valid UTF-8", "[Profile0]\nPath=\xc3\xa9t\xc3\xa9\n", {"/home/u/ff/\xc3\xa9t\xc3\xa9"}, 0},
        {"NUL in Path", std::string("[Profile0]\nPath=a") + '\0' + "b\n", {}, 1},
        {"same folder twice", "[Profile0]\nPath=a\n[Profile1]\nPath=./a/\n", {"/home/u/ff/a"}, 0},
        {"last key wins", "[Profile0]\nPath=a\nPath=b\n", {"/home/u/ff/b"}, 0},
        {"comments and garbage lines", "; c\n# c\n[Profile0]\nnonsense\nPath=a\n", {"/home/u/ff/a"}, 0},
        {"10,000 sections capped", Many(10000), FirstN(kMaxProfiles), 1},
        {"the list's own folder", "[Profile0]\nPath=.\n[Profile1]\nPath=a/..\n", {}, 2},
        {"empty text", "", {}, 0},
    };
    for (const auto& c : cases) {
        // Every case resolves against the same base, which is why each relative expectation starts
        // with "/home/u/ff/".
        const auto list = ParseProfileList(c.text, "/home/u/ff");
        std::vector<std::string> got;
        for (const auto& p : list.profiles)
            got.push_back(p.folder.string());
        EXPECT_EQ(got, c.folders) << c.name;
        EXPECT_EQ(list.warnings.size(), c.warnings) << c.name;
    }
}
