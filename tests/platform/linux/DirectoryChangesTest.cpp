/*
 * Tests inotify handling. CInotifyRecordParser turns raw records, built here by Put in the
 * kernel's layout, into DirectoryChange actions. It pairs the two halves of a rename by cookie and
 * watch, and holds a lone IN_MOVED_FROM until the next record or Flush. CDirectoryChangeReader is
 * then run on real inotify over a temporary folder tree.
 */
#include "platform/DirectoryChanges.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/inotify.h>

using namespace zarv::platform;
namespace dc = zarv::platform::dirchange;
namespace fs = std::filesystem;

namespace {

// Appends one record as the kernel lays it out: header, then the name padded with NULs.
void Put(std::vector<uint8_t>& buf, int wd, uint32_t mask, uint32_t cookie, const std::string& name, uint32_t pad = 4)
{
    // The name length is rounded up past the name to a multiple of pad, so at least one NUL always
    // follows. With pad 4, 'a' gets 4 bytes and a four-character name gets 8.
    const uint32_t len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + pad) / pad * pad);
    struct inotify_event ev {};
    ev.wd = wd;
    ev.mask = mask;
    ev.cookie = cookie;
    ev.len = len;
    const std::size_t at = buf.size();
    buf.resize(at + sizeof ev + len, 0);
    std::memcpy(buf.data() + at, &ev, sizeof ev);
    std::memcpy(buf.data() + at + sizeof ev, name.data(), name.size());
}

// Feeds each buffer to one parser as a separate read, so state carries over between reads. Flush
// then settles a rename still waiting for its other half.
std::vector<DirectoryChange> ParseAll(const std::vector<std::vector<uint8_t>>& reads)
{
    CInotifyRecordParser parser;
    std::vector<DirectoryChange> out;
    for (const auto& r : reads)
        EXPECT_TRUE(parser.Parse(r.data(), r.size(), out));
    parser.Flush(out);
    return out;
}

} // namespace

TEST(DirectoryChangesTest, RecordsBecomeActions)
{
    std::vector<uint8_t> b;
    Put(b, 1, IN_CREATE, 0, "a");
    Put(b, 1, IN_MODIFY, 0, "a"); // mid-write: not a change yet
    // IN_CLOSE_WRITE is what reports the modification.
    Put(b, 1, IN_CLOSE_WRITE, 0, "a");
    // A backslash in a name is kept as an ordinary character.
    Put(b, 1, IN_DELETE, 0, "b\\c");
    Put(b, 1, IN_MOVED_FROM, 7, "old");
    Put(b, 1, IN_MOVED_TO, 7, "new");
    // A directory created with IN_ISDIR is reported as added, the same as a file.
    Put(b, 2, IN_CREATE | IN_ISDIR, 0, "sub");
    // A queue overflow carries watch -1 and no name and comes through as kOverflow.
    Put(b, -1, IN_Q_OVERFLOW, 0, "");
    Put(b, 1, IN_DELETE_SELF, 0, "");
    const std::vector<DirectoryChange> want = {
        {1, dc::kAdded, "a"},      {1, dc::kModified, "a"}, {1, dc::kRemoved, "b\\c"},
        {1, dc::kOldName, "old"},  {1, dc::kNewName, "new"}, {2, dc::kAdded, "sub"},
        {-1, dc::kOverflow, ""},   {1, dc::kFolderGone, ""},
    };
    EXPECT_EQ(ParseAll({b}), want);
}

TEST(DirectoryChangesTest, RenamesPairByCookieOnly)
{
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> reads;
        std::vector<DirectoryChange> want;
    };
    std::vector<uint8_t> from, to, other, both, crossed;
    // from and to share cookie 5, while other carries cookie 6 for the same name.
    Put(from, 1, IN_MOVED_FROM, 5, "x.tmp");
    Put(to, 1, IN_MOVED_TO, 5, "config.ini");
    Put(other, 1, IN_MOVED_TO, 6, "config.ini");
    Put(both, 1, IN_MOVED_FROM, 5, "x.tmp");
    Put(both, 1, IN_CREATE, 0, "y");
    Put(both, 1, IN_MOVED_TO, 5, "config.ini");
    // The cookie matches but the watch does not, so the two halves stay unpaired.
    Put(crossed, 1, IN_MOVED_FROM, 5, "x.tmp");
    Put(crossed, 2, IN_MOVED_TO, 5, "x.tmp");
    const Case cases[] = {
        {"split across two reads", {from, to}, {{1, dc::kOldName, "x.tmp"}, {1, dc::kNewName, "config.ini"}}},
        {"another rename's new name", {from, other}, {{1, dc::kRemoved, "x.tmp"}, {1, dc::kAdded, "config.ini"}}},
        {"moved out, nothing follows", {from}, {{1, dc::kRemoved, "x.tmp"}}},
        {"moved in", {to}, {{1, dc::kAdded, "config.ini"}}},
        {"a record between", {both}, {{1, dc::kRemoved, "x.tmp"}, {1, dc::kAdded, "y"}, {1, dc::kAdded, "config.ini"}}},
        {"into another folder", {crossed}, {{1, dc::kRemoved, "x.tmp"}, {2, dc::kAdded, "x.tmp"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseAll(c.reads), c.want);
    }
}

TEST(DirectoryChangesTest, TruncatedRecordKeepsWhatCameBefore)
{
    std::vector<uint8_t> b;
    Put(b, 1, IN_CREATE, 0, "whole");
    const std::size_t firstEnd = b.size();
    Put(b, 1, IN_CREATE, 0, "cut-short-name");
    // The cuts fall inside the second header, right after it, and one byte short of its padded
    // name. Each fails the read but keeps the change from the first record.
    for (const std::size_t cut : {firstEnd + 3, firstEnd + sizeof(struct inotify_event), b.size() - 1}) {
        CInotifyRecordParser parser;
        std::vector<DirectoryChange> out;
        EXPECT_FALSE(parser.Parse(b.data(), cut, out)) << cut;
        EXPECT_EQ(out, (std::vector<DirectoryChange>{{1, dc::kAdded, "whole"}})) << cut;
    }
    // A name that fills its length without a terminating NUL stays inside the record.
    struct inotify_event ev {};
    ev.wd = 1;
    ev.mask = IN_CREATE;
    // len is 4 with four letters and no NUL, so the name must come out as exactly 'abcd' without
    // reading past the record.
    ev.len = 4;
    std::vector<uint8_t> full(sizeof ev);
    std::memcpy(full.data(), &ev, sizeof ev);
    full.insert(full.end(), {'a', 'b', 'c', 'd'});
    EXPECT_EQ(ParseAll({full}), (std::vector<DirectoryChange>{{1, dc::kAdded, "abcd"}}));
}

// The reader on real inotify: a watched folder deleted or renamed away is followed through its
// parent and reported back once a folder is at its path again.
TEST(DirectoryChangesTest, ReaderFollowsAFolderThatGoesAndComesBack)
{
    zarv::test::TempDir tmp;
    const fs::path folder = tmp / "a" / "b";
    fs::create_directories(folder);
    CDirectoryChangeReader reader;
    int id = -1;
    // Add returns 0 on success and sets id to the watch number that the changes carry.
    ASSERT_EQ(reader.Add(folder, id), 0u);
    int other = -1;
    // A folder that does not exist is refused with 161.
    EXPECT_EQ(reader.Add(tmp / "missing", other), 161u);

    // Waits up to 50 times at 100 ms each and returns as soon as the watched id shows the wanted
    // action. Earlier changes are returned with it.
    auto waitFor = [&](uint32_t action) {
        std::vector<DirectoryChange> seen;
        for (int i = 0; i < 50; ++i) {
            std::vector<DirectoryChange> out;
            EXPECT_TRUE(reader.Wait(std::chrono::milliseconds(100), out));
            for (const auto& c : out) {
                seen.push_back(c);
                if (c.watch == id && c.action == action)
                    return seen;
            }
        }
        ADD_FAILURE() << "no action " << action;
        return seen;
    };
    // Removing the parent takes the watched folder with it.
    fs::remove_all(tmp / "a");
    waitFor(dc::kFolderGone);
    fs::create_directories(folder);
    waitFor(dc::kFolderBack);
    // A change in the recreated folder shows the watch now follows the new folder.
    std::ofstream(folder / "f") << "x";
    auto seen = waitFor(dc::kModified);
    EXPECT_EQ(seen.back().name, "f");

    // A rename away also counts as gone, since the watched path no longer holds a folder.
    fs::rename(folder, tmp / "a" / "away");
    waitFor(dc::kFolderGone);
    std::ofstream(tmp / "a" / "away" / "g") << "x"; // no longer the watched folder
    fs::rename(tmp / "a" / "away", folder);
    seen = waitFor(dc::kFolderBack);
    // 'g' was written while the folder was elsewhere, so no change may name it.
    for (const auto& c : seen)
        EXPECT_NE(c.name, "g");
}
