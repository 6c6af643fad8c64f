/*
 * Checks the logging layer end to end: the line format ZLOG writes, daily file names, the severity
 * filter, and the file sink's size rotation and retention, plus the pure retention selection on
 * its own. Most tests install a fake clock through SetNow so names and timestamps are fixed. They
 * then call ShutdownLogging before reading the folder back and matching lines against kLine. The
 * fixture's TearDown shuts logging down and restores the real clock, so a test may end with
 * logging still running. The sink tests drive CLogFileSink directly with explicit times instead of
 * the clock.
 */
#include "common/config/LogFileSink.h"
#include "common/config/LogRetention.h"
#include "common/config/Logging.h"
#include "platform/TextConv.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
using namespace zarv::log;
using zarv::test::ReadFileText;
using zarv::test::TempDir;
using zarv::test::WriteFileText;

namespace {

// Fake time in microseconds since the epoch. It is a global because SetClockForTest takes a plain
// function pointer, and atomic because ZLOG on worker threads reads it while the main thread may
// set it.
std::atomic<std::int64_t> g_fakeNow{0};
std::int64_t FakeClock() { return g_fakeNow.load(); }

// Microseconds since the epoch of a local wall-clock time.
std::int64_t LocalMicros(int year, int month, int day, int hour, int minute, int second, int micro)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date, so the result is the
    // given local wall time in any zone; for example LocalMicros(2031, 7, 4, 9, 5, 3, 42) is
    // stamped "2031-07-04 09:05:03.000042".
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000000 + micro;
}

// getline drops each '\n' and a final newline yields no empty last line, so "a\nb\n" reads as two
// lines.
std::vector<std::string> ReadLines(const fs::path& p)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(p));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Zero-pads to at least eight lowercase hex digits, the width the kLine pattern expects for the
// pid and tid fields; for example 4660 gives "00001234".
std::string Hex8(unsigned long v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", v);
    return buf;
}

// The tid field is expected to hold the kernel thread id, not a std::thread::id, so it is read
// with the raw gettid call.
unsigned long KernelThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

// [time] [exe] [pid] [tid] [severity] [message]
const std::regex kLine(
    R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}) (\S+) 0x([0-9a-f]{8}) 0x([0-9a-f]{8}) (trace|debug|info|warning|error|fatal)\] (.*)$)");

// TearDown runs even after a failed assertion, so neither open logging nor the fake clock carries
// over into the next test.
class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ShutdownLogging();
        detail::SetClockForTest(nullptr);
    }

    // The time is stored before the clock is installed, so once installed it never reports the
    // previous value; calling it again while logging runs moves the clock forward, as the midnight
    // test does.
    static void SetNow(std::int64_t micros)
    {
        g_fakeNow = micros;
        detail::SetClockForTest(&FakeClock);
    }

    // directory_iterator order is unspecified, so the names are sorted to compare them with fixed
    // vectors.
    std::vector<std::string> Names(const fs::path& dir) const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir temp_;
    // Relies on temp_ being declared before dir_, so the temporary folder exists when its path is
    // copied.
    const fs::path dir_ = temp_.path();
};

TEST_F(LoggingTest, LineCarriesTimeExecutableIdsAndSeverity)
{
    // Forty-two microseconds must show up as ".000042": the time field always has six fractional
    // digits.
    SetNow(LocalMicros(2031, 7, 4, 9, 5, 3, 42));
    InitLogging(dir_.wstring());
    ZLOG(warning) << "Loading config file : " << "/etc/x.ini" << ' ' << 7;
    unsigned long workerTid = 0;
    // The worker records its own kernel thread id for the second line's expectation and is joined
    // before ShutdownLogging, so its record is in the file.
    std::thread([&] {
        workerTid = KernelThreadId();
        ZLOG(error) << "from a worker";
    }).join();
    ShutdownLogging();

    ASSERT_EQ(Names(dir_), std::vector<std::string>{"2031-07-04.log"});
    const auto lines = ReadLines(dir_ / "2031-07-04.log");
    ASSERT_EQ(lines.size(), 2u);
    const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
    struct Expect { unsigned long tid; const char* severity; const char* message; };
    const Expect expected[] = {{KernelThreadId(), "warning", "Loading config file : /etc/x.ini 7"},
                               {workerTid, "error", "from a worker"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_EQ(m[1], "2031-07-04 09:05:03.000042");
        EXPECT_EQ(m[2], exe);
        EXPECT_EQ(m[3], Hex8(static_cast<unsigned long>(::getpid())));
        EXPECT_EQ(m[4], Hex8(expected[i].tid));
        EXPECT_EQ(m[5], expected[i].severity);
        EXPECT_EQ(m[6], expected[i].message);
    }
    // Guards the per-line tid checks: if both records came from one thread they could not tell the
    // threads apart.
    EXPECT_NE(workerTid, KernelThreadId());
}

// With no fake clock the date cannot be known in advance, so the file name is checked against the
// date inside the record itself.
TEST_F(LoggingTest, RealClockNamesTheFileAfterTheRecordsDate)
{
    InitLogging(dir_.wstring());
    ZLOG(info) << "now";
    ShutdownLogging();

    const auto names = Names(dir_);
    ASSERT_EQ(names.size(), 1u);
    const auto lines = ReadLines(dir_ / names[0]);
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(names[0], m[1].str().substr(0, 10) + ".log");
}

TEST_F(LoggingTest, SeverityFilterFollowsLogDebug)
{
    enum { NoFilter, DebugOff, DebugOn };
    struct Case { const char* name; int filter; bool trace, debug, info; };
    // No filter until the first SetLogFilter; a new set-up starts without one again.
    const Case cases[] = {
        {"unset", NoFilter, true, true, true},
        {"off", DebugOff, false, false, true},
        {"on", DebugOn, false, true, true},
        {"unset-again", NoFilter, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate subfolder per case keeps one case's records out of the next case's read-back.
        const fs::path dir = dir_ / c.name;
        InitLogging(dir.wstring());
        // SetLogFilter(true) enables debug and false leaves info and above; in both cases trace
        // stays off, while with no filter set every severity is on.
        if (c.filter != NoFilter)
            SetLogFilter(c.filter == DebugOn);
        EXPECT_EQ(IsEnabled(trace), c.trace);
        EXPECT_EQ(IsEnabled(debug), c.debug);
        EXPECT_EQ(IsEnabled(info), c.info);
        // Error is expected to pass in every case, filtered or not.
        EXPECT_TRUE(IsEnabled(error));
        ZLOG(trace) << "trace record";
        ZLOG(debug) << "debug record";
        ZLOG(info) << "info record";
        // Records below the filter reach the core even when written without ZLOG; it drops them.
        Write(debug, "direct debug record");
        ShutdownLogging();

        std::string all;
        for (const auto& name : Names(dir))
            all += ReadFileText(dir / name);
        // Each search includes the severity tag and "] ", so a message cannot be matched by text
        // inside another record.
        EXPECT_EQ(all.find("trace] trace record") != std::string::npos, c.trace);
        EXPECT_EQ(all.find("debug] debug record") != std::string::npos, c.debug);
        EXPECT_EQ(all.find("debug] direct debug record") != std::string::npos, c.debug);
        EXPECT_EQ(all.find("info] info record") != std::string::npos, c.info);
    }
}

TEST_F(LoggingTest, FilteredRecordIsNotComposed)
{
    InitLogging(dir_.wstring());
    SetLogFilter(false);
    int composed = 0;
    // value() only runs if the << chain is evaluated, so composed staying 0 shows that ZLOG skips
    // building a record whose severity is filtered out, rather than dropping it afterwards.
    auto value = [&] { ++composed; return 1; };
    ZLOG(debug) << "value " << value();
    EXPECT_EQ(composed, 0);
    ZLOG(info) << "value " << value();
    EXPECT_EQ(composed, 1);
}

TEST_F(LoggingTest, TwoStartsOnOneDayAppendToOneFile)
{
    // A file from an earlier run on the same date must be appended to, not replaced, so its line
    // stays first.
    WriteFileText(dir_ / "2030-05-02.log", "line of an earlier run\n");
    SetNow(LocalMicros(2030, 5, 2, 10, 0, 0, 0));
    InitLogging(dir_.wstring());
    ZLOG(info) << "first start";
    ShutdownLogging();
    SetNow(LocalMicros(2030, 5, 2, 18, 30, 0, 0));
    InitLogging(dir_.wstring());
    ZLOG(info) << "second start";
    ShutdownLogging();

    ASSERT_EQ(Names(dir_), std::vector<std::string>{"2030-05-02.log"});
    const auto lines = ReadLines(dir_ / "2030-05-02.log");
    // Three lines: the earlier run's, then one per start, each stamped with the fake time of its
    // own start.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "line of an earlier run");
    EXPECT_NE(lines[1].find("10:00:00.000000"), std::string::npos);
    EXPECT_NE(lines[1].find("] first start"), std::string::npos);
    EXPECT_NE(lines[2].find("18:30:00.000000"), std::string::npos);
    EXPECT_NE(lines[2].find("] second start"), std::string::npos);
}

TEST_F(LoggingTest, MidnightStartsTheNextDatesFile)
{
    // One microsecond before midnight on the last day of the year; the clock is then moved while
    // logging stays up, so the switch to the next date's file happens inside one session.
    SetNow(LocalMicros(2031, 12, 31, 23, 59, 59, 999999));
    InitLogging(dir_.wstring());
    ZLOG(info) << "last of the year";
    SetNow(LocalMicros(2032, 1, 1, 0, 0, 0, 0));
    ZLOG(info) << "first of the year";
    ZLOG(info) << "second of the year";
    ShutdownLogging();

    ASSERT_EQ(Names(dir_), (std::vector<std::string>{"2031-12-31.log", "2032-01-01.log"}));
    const auto before = ReadLines(dir_ / "2031-12-31.log");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].find("[2031-12-31 23:59:59.999999 "), std::string::npos);
    EXPECT_NE(before[0].find("] last of the year"), std::string::npos);
    const auto after = ReadLines(dir_ / "2032-01-01.log");
    // Both records after midnight land in the new file; the old date's file keeps only its one
    // line.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0].find("[2032-01-01 00:00:00.000000 "), std::string::npos);
    EXPECT_NE(after[0].find("] first of the year"), std::string::npos);
}

TEST_F(LoggingTest, SizeRotationContinuesTheSameFile)
{
    // Rotation after 1000 bytes, at most three log files, and a free-space minimum of 0 so only
    // the file count decides what retention deletes.
    LogFileLimits limits;
    limits.rotationSize = 1000;
    limits.maxFiles = 3;
    limits.minFreeSpace = 0;
    // Older days' files: with today's that makes one more than allowed, so the first rotation
    // (which applies retention) is visible as the oldest one going.
    for (const char* old : {"2030-01-01.log", "2030-01-02.log", "2030-01-03.log"})
        WriteFileText(dir_ / old, "old\n");
    WriteFileText(dir_ / "2030-05-02.log", "from before\n");

    const pt::ptime t(gr::date(2030, 5, 2), pt::hours(10));
    CLogFileSink sink(dir_, limits, t);
    std::vector<std::string> written;
    auto append = [&](int i) {
        std::string line = "record " + std::to_string(i) + " ";
        // Each record is exactly 100 bytes, 99 characters padded with 'x' plus the newline: nine
        // records make 900 bytes and the tenth makes 1000.
        line.resize(99, 'x');
        line += '\n';
        sink.Append(t + pt::seconds(i), line);
        written.push_back(line);
    };
    for (int i = 0; i < 9; ++i)
        append(i);
    EXPECT_TRUE(fs::exists(dir_ / "2030-01-01.log")) << "rotated before 1000 bytes";
    append(9); // the 1000th byte
    // Reaching 1000 bytes triggers the rotation, which runs retention: four log files against a
    // limit of three, so 2030-01-01 goes.
    EXPECT_FALSE(fs::exists(dir_ / "2030-01-01.log")) << "no rotation at 1000 bytes";
    // Right after the rotation no file is open; the next append opens one again.
    EXPECT_EQ(sink.CurrentName(), "");
    for (int i = 10; i < 15; ++i)
        append(i);
    // The reopened file is the same dated file, not a numbered one.
    EXPECT_EQ(sink.CurrentName(), "2030-05-02.log");
    sink.Close();

    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"2030-01-02.log", "2030-01-03.log", "2030-05-02.log"}));
    std::string expected = "from before\n";
    for (const auto& line : written)
        expected += line;
    // The earlier line and all fifteen records are in one file in order, so rotation never splits
    // or renames it.
    EXPECT_EQ(ReadFileText(dir_ / "2030-05-02.log"), expected);
}

TEST_F(LoggingTest, FullDiskNeverDeletesTheFilesInUse)
{
    // A disk that never has enough free space: every rotation deletes all it may.
    LogFileLimits limits;
    // Free space can never reach this minimum, so every retention pass deletes every log file it
    // is allowed to.
    limits.minFreeSpace = std::numeric_limits<std::uint64_t>::max();
    for (const char* old : {"2030-05-01.log", "2030-05-02.log", "2030-05-03.log", "2030-05-04.log"})
        WriteFileText(dir_ / old, "old\n");
    WriteFileText(dir_ / "notes.txt", "not a log file\n");

    // Started on the 2nd (an older file than others present) and crossing into the 3rd: the day
    // just closed and the day being opened survive, everything else that is a log file goes.
    const pt::ptime evening(gr::date(2030, 5, 2), pt::hours(23));
    CLogFileSink sink(dir_, limits, evening);
    // The first append writes to the 2nd's file; the second, at 01:00 on the 3rd, switches days
    // and runs retention.
    sink.Append(evening, "evening\n");
    sink.Append(evening + pt::hours(2), "night\n");
    // At the switch the 1st and 4th are deleted, the closed 2nd and the newly opened 3rd remain,
    // and notes.txt is untouched because its name is not a log file name.
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"2030-05-02.log", "2030-05-03.log", "notes.txt"}));
    // The 3rd's existing file is appended to, so its "old" line survives.
    EXPECT_EQ(ReadFileText(dir_ / "2030-05-03.log"), "old\nnight\n");
    sink.Close();
    // After Close the 2nd's file is gone too; only the file last in use is left among the log
    // files.
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"2030-05-03.log", "notes.txt"}));
}

TEST_F(LoggingTest, FolderIsCreatedAndFailureToCreateItThrows)
{
    // Missing parent folders are created.
    InitLogging((dir_ / "a" / "b" / "log").wstring());
    ZLOG(info) << "in a new folder";
    ShutdownLogging();
    EXPECT_EQ(Names(dir_ / "a" / "b" / "log").size(), 1u);

    // A folder name outside ASCII is created under its UTF-8 name.
    InitLogging(zarv::text::Utf8ToWide(dir_.string()) + L"/l\u00f6g \u20ac");
    ZLOG(info) << "in a non-ASCII folder";
    ShutdownLogging();
    // The escaped bytes are the UTF-8 form of the wide folder name passed above.
    EXPECT_EQ(Names(dir_ / "l\xc3\xb6g \xe2\x82\xac").size(), 1u);

    WriteFileText(dir_ / "plain", "a file, not a folder");
    // A regular file in the path means no folder can be made; InitLogging is expected to throw
    // rather than run without a log.
    EXPECT_THROW(InitLogging((dir_ / "plain" / "log").wstring()), std::exception);
    // The same holds when the log folder path itself names a regular file.
    EXPECT_THROW(InitLogging((dir_ / "plain").wstring()), std::exception);
}

TEST(LogRetentionTest, LogFileNamesAreExactlyTheDailyForm)
{
    // Only the exact form counts: four-digit year, two-digit month and day joined by '-', then
    // lowercase ".log", with nothing before or after.
    struct Case { const char* name; bool matches; };
    const Case cases[] = {
        {"2024-01-01.log", true},      {"1999-12-31.log", true},      {"2024-01-01.log.bak", false},
        {"notes.txt", false},          {"x2024-01-01.log", false},    {"2024-1-01.log", false},
        {"2024-01-01.LOG", false},     {"20240101.log", false},       {"2024-01-0a.log", false},
        {"2024_01_01.log", false},     {"", false},                   {"2024-01-01.lo", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLogFileName(c.name), c.matches) << c.name;
}

// The cases reveal the defaults: 30 files pass and 32 lose the two oldest, so 30 is the count
// limit; 3 × 100 MiB passes, so the byte limit allows equality. Results list names oldest first.
TEST(LogRetentionTest, OldestGoFirstUntilEveryLimitHolds)
{
    const std::uint64_t MiB = 1024 * 1024;
    // Builds count consecutive daily names starting from days after 2024-01-01, each with the
    // given size.
    auto days = [](int from, int count, std::uint64_t size) {
        std::vector<LogFileEntry> files;
        for (gr::date d = gr::date(2024, 1, 1) + gr::days(from); count-- > 0; d += gr::days(1)) {
            const auto ymd = d.year_month_day();
            char name[32];
            std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", int(ymd.year), int(ymd.month), int(ymd.day));
            files.push_back({name, size});
        }
        return files;
    };
    const LogFileLimits defaults;
    // 100 GiB free, so free space never decides in these cases.
    const std::uint64_t plenty = 100ull << 30;
    struct Case {
        const char* what;
        std::vector<LogFileEntry> files;
        std::uint64_t freeSpace;
        std::vector<std::string> keep;
        std::vector<std::string> expected;
    };
    std::vector<LogFileEntry> shuffled = days(0, 32, 1);
    // Putting the newest first and mixing another pair shows the selection orders by date itself;
    // input order does not matter.
    std::swap(shuffled[0], shuffled[31]);
    std::swap(shuffled[1], shuffled[17]);
    const Case cases[] = {
        {"within every limit", days(0, 30, MiB), plenty, {}, {}},
        {"two files too many, given in any order", shuffled, plenty, {}, {"2024-01-01.log", "2024-01-02.log"}},
        // 3 x 120 MiB = 360 MiB: one must go to get under 300 MiB.
        {"too many bytes", days(0, 3, 120 * MiB), plenty, {}, {"2024-01-01.log"}},
        {"exactly the byte limit", days(0, 3, 100 * MiB), plenty, {}, {}},
        // One byte short of 2 GiB free: deleting the oldest 10-byte file is enough.
        {"short of free space", days(0, 5, 10), defaults.minFreeSpace - 1, {}, {"2024-01-01.log"}},
        // A nearly full disk empties the folder except for the files in use.
        {"disk full keeps the files in use", days(0, 4, MiB), 0, {"2024-01-01.log", "2024-01-04.log"},
         {"2024-01-02.log", "2024-01-03.log"}},
        {"a kept file still counts", days(0, 31, 1), plenty, {"2024-01-01.log"}, {"2024-01-02.log"}},
    };
    // A kept name is never returned but still counts toward the limits: with 31 files and the
    // oldest kept, the next oldest, 2024-01-02, goes instead.
    for (const auto& c : cases)
        EXPECT_EQ(SelectLogFilesToDelete(c.files, defaults, c.freeSpace, c.keep), c.expected) << c.what;
}

TEST_F(LoggingTest, RetentionCountsEarlierRunsAndLeavesOtherFilesAlone)
{
    const std::uint64_t margin = 1ull << 30;
    const auto space = fs::space(dir_);
    // Retention here measures the real disk; with less than the minimum plus 1 GiB free, the
    // free-space rule would decide instead of the file count.
    if (space.available < LogFileLimits{}.minFreeSpace + margin)
        GTEST_SKIP() << "less than 3 GiB free on the temp disk: the free-space rule would delete every old file";

    // 35 files of earlier runs, plus names that only look like log files.
    std::vector<std::string> earlier;
    // LogFileNameFor gives the daily name for a date; 35 consecutive days from 2029-01-01 are all
    // older than the fake today.
    for (gr::date d(2029, 1, 1); earlier.size() < 35; d += gr::days(1)) {
        earlier.push_back(LogFileNameFor(pt::ptime(d)));
        WriteFileText(dir_ / earlier.back(), "earlier run\n");
    }
    const std::vector<std::string> others{"2024-01-01.log.bak", "notes.txt", "x2000-01-01.log"};
    for (const auto& name : others)
        WriteFileText(dir_ / name, "keep me\n");
    // A folder named like a log file must be left alone, as must the look-alike file names.
    fs::create_directory(dir_ / "2000-01-01.log"); // a folder with a log file's name

    SetNow(LocalMicros(2030, 5, 2, 12, 0, 0, 0));
    InitLogging(dir_.wstring());
    ZLOG(info) << "today";
    ShutdownLogging(); // closing the file applies retention

    // 35 earlier + today = 36 files: the six oldest go, today's file stays.
    std::vector<std::string> expected(earlier.begin() + 6, earlier.end());
    expected.push_back("2030-05-02.log");
    expected.insert(expected.end(), others.begin(), others.end());
    expected.push_back("2000-01-01.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir_), expected);
}

TEST_F(LoggingTest, LinesFromConcurrentThreadsStayWhole)
{
    SetNow(LocalMicros(2030, 5, 2, 12, 0, 0, 0));
    InitLogging(dir_.wstring());
    // Each thread's payload is 300 copies of its own letter, so a line mixing two threads would
    // show a foreign letter or fail the pattern.
    const int threads = 4, records = 500;
    std::vector<std::thread> workers;
    for (int k = 0; k < threads; ++k) {
        workers.emplace_back([k] {
            const std::string payload(300, static_cast<char>('a' + k));
            for (int i = 0; i < records; ++i)
                ZLOG(info) << "thread " << k << " record " << i << ' ' << payload;
        });
    }
    for (auto& w : workers)
        w.join();
    ShutdownLogging();

    const std::regex message(R"(^thread (\d) record (\d+) ([a-z]+)$)");
    std::map<int, int> nextRecord;
    std::map<int, std::string> tidOf;
    for (const auto& line : ReadLines(dir_ / "2030-05-02.log")) {
        std::smatch m, mm;
        // Every line must match the whole record format, which a split or interleaved write would
        // not.
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        const std::string text = m[6];
        ASSERT_TRUE(std::regex_match(text, mm, message)) << line;
        const int k = std::stoi(mm[1]);
        // Records of one thread must appear in the order written, counted per thread from 0.
        EXPECT_EQ(std::stoi(mm[2]), nextRecord[k]++) << "records of one thread out of order";
        EXPECT_EQ(mm[3], std::string(300, static_cast<char>('a' + k)));
        // The first line of each thread fixes its tid; emplace keeps it, and every later line of
        // that thread must carry the same one.
        auto [it, fresh] = tidOf.emplace(k, m[4]);
        EXPECT_EQ(it->second, m[4]) << "one thread, one id";
        (void)fresh;
    }
    // All four threads appear and, below, each with all 500 records, so none were lost.
    ASSERT_EQ(nextRecord.size(), static_cast<size_t>(threads));
    for (const auto& [k, n] : nextRecord)
        EXPECT_EQ(n, records) << "thread " << k;
}

} // namespace
