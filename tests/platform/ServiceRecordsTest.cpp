/*
 * Checks the text records in the standin namespace. A service config round-trips through
 * FormatServiceConfig and ParseServiceConfig, and process records, exit records and /proc stat
 * lines either parse or are refused. DeriveServiceStatus maps process facts onto a state, exit
 * codes and a wait hint, and ServiceKey turns service names into lower-case keys that can serve as
 * folder names.
 */
#include "platform/standin/ServiceRecords.h"

#include <gtest/gtest.h>

using namespace zarv::platform;
using namespace zarv::platform::standin;

TEST(ServiceRecordsTest, ConfigRoundTripsAndRejectsIncompleteRecords)
{
    ServiceConfig c;
    c.name = L"unbound";
    c.displayName = L"Unbound DNS resolver";
    // One argument is a path holding a space and another holds '=', so the round trip shows that
    // each argument is kept whole rather than split on spaces or on the first '='.
    c.argv = {"/usr/sbin/unbound", "-d", "-c", "/var/lib/x y/service.conf", "a=b"};
    c.readiness = "socket:/run/u.sock";
    c.startWaitHint = 7000;
    c.stopWaitHint = 250;
    ServiceConfig back;
    // Parsing the formatted text must give back every field unchanged, including both wait hints.
    ASSERT_TRUE(ParseServiceConfig(FormatServiceConfig(c), back));
    EXPECT_EQ(back.name, c.name);
    EXPECT_EQ(back.displayName, c.displayName);
    EXPECT_EQ(back.argv, c.argv);
    EXPECT_EQ(back.readiness, c.readiness);
    EXPECT_EQ(back.startWaitHint, 7000u);
    EXPECT_EQ(back.stopWaitHint, 250u);

    // Each text must be refused. They are, in order: empty, a name without an arg, an arg without
    // a name, a start wait with trailing letters, and a line that is not key=value.
    for (const char* bad : {"", "name=x\n", "arg=/bin/true\n", "name=x\narg=/bin/true\nwait_start=12a\n", "name=x\ngarbage\n"}) {
        ServiceConfig out;
        EXPECT_FALSE(ParseServiceConfig(bad, out)) << bad;
    }
}

TEST(ServiceRecordsTest, ProcessExitAndProcStatRecords)
{
    // A process record holds a pid and a start time. Formatting {1234, 987654321} and parsing it
    // gives the same start time back.
    EXPECT_EQ(ParseProcessRecord(FormatProcessRecord({1234, 987654321}))->startTime, 987654321u);
    // Pid 0 is refused, as are a record with a single field and a start time that is not a number.
    EXPECT_FALSE(ParseProcessRecord("0 5"));
    EXPECT_FALSE(ParseProcessRecord("12"));
    EXPECT_FALSE(ParseProcessRecord("12 x"));

    // An exit record reads the pid, then 'exited' or 'signaled', then a value. Any other word in
    // the middle is refused.
    const auto exited = ParseExitRecord("77 exited 3\n");
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->pid, 77u);
    EXPECT_FALSE(exited->signaled);
    EXPECT_EQ(exited->value, 3);
    EXPECT_TRUE(ParseExitRecord("77 signaled 15")->signaled);
    EXPECT_FALSE(ParseExitRecord("77 vanished 1"));

    // The command name may hold spaces and parentheses; the start time is field 22.
    const std::string stat = "4242 (my (odd) prog) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 5551212 "
                             "1000000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
    char state = 0;
    uint64_t start = 0;
    ASSERT_TRUE(ParseProcStat(stat, state, start));
    EXPECT_EQ(state, 'S');
    EXPECT_EQ(start, 5551212u);
    // A stat line that ends long before field 22 is refused.
    EXPECT_FALSE(ParseProcStat("4242 (x) S 1 2", state, start));
}

TEST(ServiceRecordsTest, StatusFollowsTheProcessFacts)
{
    ServiceConfig c;
    c.startWaitHint = 10000;
    c.stopWaitHint = 500;
    // Pid 100 with start time 5. The exit records in the cases carry the same pid.
    const ProcessRecord p{100, 5};
    struct Case {
        const char* what;
        ProcessFacts facts;
        uint32_t state, exitCode, specific, waitHint;
    };
    // While the process lives and is not ready, the status is start pending with the start hint
    // (10000). Once ready it is running with no hint, and with a stop under way it is stop pending
    // with the stop hint (500). After the process dies the state is stopped: an exit of 1 gives
    // the service-specific error with 1 as the specific code. A signal without a stop request, or
    // no exit record at all, gives the aborted code. A signal after a stop request counts as a
    // normal stop.
    const Case cases[] = {
        {"never started", {}, kServiceStopped, 0, 0, 0},
        {"starting", {p, true, false, false, std::nullopt, {}}, kServiceStartPending, 0, 0, 10000},
        {"ready", {p, true, false, true, std::nullopt, {}}, kServiceRunning, 0, 0, 0},
        {"stopping", {p, true, true, true, std::nullopt, {}}, kServiceStopPending, 0, 0, 500},
        {"stopped on request", {p, false, true, false, std::nullopt, ExitRecord{100, true, 15}}, kServiceStopped, 0, 0, 0},
        {"clean exit", {p, false, false, false, std::nullopt, ExitRecord{100, false, 0}}, kServiceStopped, 0, 0, 0},
        {"failed exit", {p, false, false, false, std::nullopt, ExitRecord{100, false, 1}}, kServiceStopped, kErrorServiceSpecificError, 1, 0},
        {"crashed", {p, false, false, false, std::nullopt, ExitRecord{100, true, 11}}, kServiceStopped, kErrorProcessAborted, 0, 0},
        {"gone without a record", {p, false, false, false, std::nullopt, {}}, kServiceStopped, kErrorProcessAborted, 0, 0},
    };
    for (const auto& c2 : cases) {
        // The config sets only the wait hints, so the status depends on nothing but the facts and
        // those two numbers.
        const ServiceStatus s = DeriveServiceStatus(c2.facts, c);
        EXPECT_EQ(s.currentState, c2.state) << c2.what;
        EXPECT_EQ(s.win32ExitCode, c2.exitCode) << c2.what;
        EXPECT_EQ(s.serviceSpecificExitCode, c2.specific) << c2.what;
        EXPECT_EQ(s.waitHint, c2.waitHint) << c2.what;
    }
}

TEST(ServiceRecordsTest, ServiceKeysAreLowerCaseAndSafeAsFolderNames)
{
    // Keys are lower-cased, so 'OsnZarv' becomes 'osnzarv'. The names below give an empty key
    // instead: empty, '.', '..', a slash, a space or a character outside ASCII.
    EXPECT_EQ(ServiceKey(L"OsnZarv"), "osnzarv");
    EXPECT_EQ(ServiceKey(L"unbound"), "unbound");
    for (const wchar_t* bad : {L"", L"..", L".", L"a/b", L"a b", L"\u00e9"})
        EXPECT_EQ(ServiceKey(bad), "") << bad;
}
