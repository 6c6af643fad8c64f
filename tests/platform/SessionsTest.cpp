/*
 * Tests the session table. ParseSessionTable reads lines of id, user, console mark and display
 * into SessionRecords and refuses a malformed table as a whole. DiffSessions turns two snapshots
 * into logoff, console and logon events. CSessionTable answers user, computer-name and console
 * queries from the file plus a host name. The last test starts the table's watcher, edits the file
 * both by atomic replacement and in place, and gathers events in EventLog, which the table's
 * callback fills while the test waits on its condition variable.
 */
#include "platform/Sessions.h"
#include "platform/AtomicFile.h"
#include "platform/standin/SessionTable.h"

#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace zarv::platform;
namespace se = zarv::platform::sessionevent;
namespace fs = std::filesystem;

TEST(SessionsTest, TableLinesBecomeSessions)
{
    std::vector<SessionRecord> out;
    std::string problem;
    // The parser accepts comment lines, blank lines, a CRLF ending, tabs and runs of spaces. '-'
    // as the display gives an empty display, and the records come out ordered by id (3, 1, 2 in,
    // 1, 2, 3 out).
    ASSERT_TRUE(ParseSessionTable("# users\n\n3 carol@corp.example - -\r\n1\talice  console :0\n2 CORP\\bob - :1\n", out,
                                  problem))
        << problem;
    const std::vector<SessionRecord> want = {
        {1, "alice", true, ":0"}, {2, "CORP\\bob", false, ":1"}, {3, "carol@corp.example", false, ""}};
    EXPECT_EQ(out, want);
    // A table with no session lines is valid and leaves the output empty.
    ASSERT_TRUE(ParseSessionTable("\n", out, problem));
    EXPECT_TRUE(out.empty());
}

TEST(SessionsTest, MalformedTablesAreRejectedWhole)
{
    // Any one bad line voids the table: the call must fail, fill in the problem text and leave the
    // earlier output alone.
    const char* bad[] = {
        "",                                         // a write in progress
        "1 alice console :0\n2 bob - :1",           // the last line not finished
        "1 alice console\n",                        // a field missing
        "1 alice console :0 extra\n",               // one too many
        "x alice - -\n",                            // id not a number
        "-1 alice - -\n",                           // negative
        "4294967295 alice - -\n",                   // the "no session" id
        "99999999999 alice - -\n",                  // beyond 32 bits
        "1 alice - -\n1 bob - -\n",                 // repeated id
        "1 alice yes -\n",                          // bad mark
        "1 alice console :0\n2 bob console :1\n",   // two consoles
        "1 al\x01ice - -\n",                        // control character
        "1 alice - :0\x7f\n",                       // DEL in the display
    };
    for (const char* text : bad) {
        // The output starts with one record so the test can see it is neither cleared nor partly
        // filled on failure.
        std::vector<SessionRecord> out = {{9, "kept", false, ""}};
        std::string problem;
        EXPECT_FALSE(ParseSessionTable(text, out, problem)) << text;
        EXPECT_FALSE(problem.empty());
        EXPECT_EQ(out.size(), 1u) << "output untouched";
    }
    // 1025 session lines are refused, as is a user name of 257 characters.
    std::string many;
    for (int i = 0; i < 1025; ++i)
        many += std::to_string(i) + " u - -\n";
    std::vector<SessionRecord> out;
    std::string problem;
    EXPECT_FALSE(ParseSessionTable(many, out, problem));
    EXPECT_FALSE(ParseSessionTable("1 " + std::string(257, 'a') + " - -\n", out, problem));
}

TEST(SessionsTest, DiffGivesGoneAndLostBeforeGainedAndNew)
{
    // Session 1 leaves and 2 gains the console. 3 arrives, and 4 keeps its id but changes user
    // from dan to eve, which counts as a logoff and a new logon.
    const std::vector<SessionRecord> before = {{1, "alice", true, ":0"}, {2, "bob", false, ""}, {4, "dan", false, ""}};
    const std::vector<SessionRecord> after = {{2, "bob", true, ""}, {3, "carol", false, ""}, {4, "eve", false, ""}};
    // Events come grouped: logoffs, then console disconnects, then console connects, then logons,
    // each group in id order.
    const std::vector<SessionEvent> want = {
        {se::kSessionLogoff, 1},    {se::kSessionLogoff, 4}, {se::kConsoleDisconnect, 1},
        {se::kConsoleConnect, 2},   {se::kSessionLogon, 3},  {se::kSessionLogon, 4},
    };
    EXPECT_EQ(DiffSessions(before, after), want);
    // Equal snapshots give no events.
    EXPECT_TRUE(DiffSessions(after, after).empty());
}

TEST(SessionsTest, NamesAndComputerNameComeFromTheTableAndHostName)
{
    zarv::test::TempDir tmp;
    zarv::test::WriteFileText(tmp / "sessions", "1 alice console :0\n2 CORP\\bob - -\n3 carol@corp.example - -\n");
    // The host name's first label becomes the computer name and the rest becomes the DNS domain.
    standin::CSessionTable table(tmp / "sessions", "pc7.corp.example");
    // The session marked console is the console session.
    EXPECT_EQ(table.ConsoleSessionId(), 1u);
    struct Case {
        uint32_t id;
        const wchar_t* user;
        const wchar_t* principal;
        const wchar_t* sam;
    };
    const Case cases[] = {
        {1, L"alice", L"", L"pc7\\alice"},
        {2, L"bob", L"", L"CORP\\bob"},
        {3, L"carol", L"carol@corp.example", L""},
        {7, L"SYSTEM", L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.SessionUserName(c.id), c.user) << c.id;
        EXPECT_EQ(table.UserNameInFormat(c.id, kNameUserPrincipal), c.principal) << c.id;
        EXPECT_EQ(table.UserNameInFormat(c.id, kNameSamCompatible), c.sam) << c.id;
    }
    EXPECT_EQ(table.ComputerName(kComputerNameDnsHostname), L"pc7");
    EXPECT_EQ(table.ComputerName(kComputerNameDnsDomain), L"corp.example");
    // With no table file and a host name without a dot, the domain is empty and there is no
    // console session.
    EXPECT_EQ(standin::CSessionTable(tmp / "none", "solo").ComputerName(kComputerNameDnsDomain), L"");
    EXPECT_EQ(standin::CSessionTable(tmp / "none", "solo").ConsoleSessionId(), kNoSession);
}

namespace {

// Gathers events from the table's callback under a lock and wakes any waiter on each new event.
class EventLog {
public:
    void Add(const SessionEvent& e)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(e);
        changed.notify_all();
    }
    // Waits (bounded) until `count` events have arrived and returns them.
    std::vector<SessionEvent> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        // The ten-second bound keeps a missing event from hanging the test. Whatever has arrived
        // is returned, so the comparison fails instead.
        changed.wait_for(hold, std::chrono::seconds(10), [&] { return events.size() >= count; });
        return events;
    }
    std::mutex lock; // guards events
    std::condition_variable changed;
    std::vector<SessionEvent> events;
};

} // namespace

// Atomic replacement and in-place rewriting both give the events in order; a malformed table
// in between gives none and keeps the sessions.
TEST(SessionsTest, TableEditsGiveEventsInOrder)
{
    zarv::test::TempDir tmp;
    const fs::path path = tmp / "state" / "sessions";
    fs::create_directories(path.parent_path());
    // Writes through WriteFileAtomically, so the watcher sees a whole new file take the old one's
    // place.
    auto replace = [&](const std::string& text) {
        std::string error;
        ASSERT_TRUE(WriteFileAtomically(path, text, error)) << error;
    };
    replace("1 alice console :0\n");
    standin::CSessionTable table(path, "pc7");
    EventLog log;
    // The table read before Start is the baseline, so alice, who is already present, gives no
    // event.
    ASSERT_TRUE(table.Start([&](const SessionEvent& e) { log.Add(e); }));

    replace("1 alice console :0\n2 bob - :1\n");
    EXPECT_EQ(log.WaitFor(1), (std::vector<SessionEvent>{{se::kSessionLogon, 2}}));

    // The file is rewritten in place rather than replaced, so the watcher must also catch changes
    // to the same file. The console moving gives a disconnect for 1 and a connect for 2.
    zarv::test::WriteFileText(path, "1 alice - :0\n2 bob console :1\n"); // in place
    EXPECT_EQ(log.WaitFor(3), (std::vector<SessionEvent>{{se::kSessionLogon, 2},
                                                         {se::kConsoleDisconnect, 1},
                                                         {se::kConsoleConnect, 2}}));

    replace("1 alice console :0\n2 bob console :1\n"); // malformed: two consoles
    zarv::test::WriteFileText(path, "1 alice -");  // malformed: cut short
    // Neither malformed table is taken, so session 2 is still the console.
    EXPECT_EQ(table.ConsoleSessionId(), 2u);
    replace("2 bob console :1\n");
    // Only the last, valid table takes effect, so alice's logoff is the fourth event.
    EXPECT_EQ(log.WaitFor(4).back(), (SessionEvent{se::kSessionLogoff, 1}));
    table.Stop();
    // No event can arrive after Stop, so a total of four shows the malformed tables produced none.
    EXPECT_EQ(log.WaitFor(4).size(), 4u) << "nothing from the malformed tables";
    EXPECT_EQ(table.List(), (std::vector<SessionRecord>{{2, "bob", true, ":1"}}));
}
