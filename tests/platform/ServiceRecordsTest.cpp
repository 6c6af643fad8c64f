#include "platform/standin/ServiceRecords.h"

#include <gtest/gtest.h>

using namespace zarv::platform;
using namespace zarv::platform::standin;

TEST(ServiceRecordsTest, ConfigRoundTripsAndRejectsIncompleteRecords)
{
    ServiceConfig c;
    c.name = L"unbound";
    c.displayName = L"Unbound DNS resolver";
    c.argv = {"/usr/sbin/unbound", "-d", "-c", "/var/lib/x y/service.conf", "a=b"};
    c.readiness = "socket:/run/u.sock";
    c.startWaitHint = 7000;
    c.stopWaitHint = 250;
    ServiceConfig back;
    ASSERT_TRUE(ParseServiceConfig(FormatServiceConfig(c), back));
    EXPECT_EQ(back.name, c.name);
    EXPECT_EQ(back.displayName, c.displayName);
    EXPECT_EQ(back.argv, c.argv);
    EXPECT_EQ(back.readiness, c.readiness);
    EXPECT_EQ(back.startWaitHint, 7000u);
    EXPECT_EQ(back.stopWaitHint, 250u);

    for (const char* bad : {"", "name=x\n", "arg=/bin/true\n", "name=x\narg=/bin/true\nwait_start=12a\n", "name=x\ngarbage\n"}) {
        ServiceConfig out;
        EXPECT_FALSE(ParseServiceConfig(bad, out)) << bad;
    }
}

TEST(ServiceRecordsTest, ProcessExitAndProcStatRecords)
{
    EXPECT_EQ(ParseProcessRecord(FormatProcessRecord({1234, 987654321}))->startTime, 987654321u);
    EXPECT_FALSE(ParseProcessRecord("0 5"));
    EXPECT_FALSE(ParseProcessRecord("12"));
    EXPECT_FALSE(ParseProcessRecord("12 x"));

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
    EXPECT_FALSE(ParseProcStat("4242 (x) S 1 2", state, start));
}

TEST(ServiceRecordsTest, StatusFollowsTheProcessFacts)
{
    ServiceConfig c;
    c.startWaitHint = 10000;
    c.stopWaitHint = 500;
    const ProcessRecord p{100, 5};
    struct Case {
        const char* what;
        ProcessFacts facts;
        uint32_t state, exitCode, specific, waitHint;
    };
    const Case cases[] = {
        {"never started", {}, kServiceStopped, 0, 0, 0},
        {"starting", {p, true, false, false, {}}, kServiceStartPending, 0, 0, 10000},
        {"ready", {p, true, false, true, {}}, kServiceRunning, 0, 0, 0},
        {"stopping", {p, true, true, true, {}}, kServiceStopPending, 0, 0, 500},
        {"stopped on request", {p, false, true, false, ExitRecord{100, true, 15}}, kServiceStopped, 0, 0, 0},
        {"clean exit", {p, false, false, false, ExitRecord{100, false, 0}}, kServiceStopped, 0, 0, 0},
        {"failed exit", {p, false, false, false, ExitRecord{100, false, 1}}, kServiceStopped, kErrorServiceSpecificError, 1, 0},
        {"crashed", {p, false, false, false, ExitRecord{100, true, 11}}, kServiceStopped, kErrorProcessAborted, 0, 0},
        {"gone without a record", {p, false, false, false, {}}, kServiceStopped, kErrorProcessAborted, 0, 0},
    };
    for (const auto& c2 : cases) {
        const ServiceStatus s = DeriveServiceStatus(c2.facts, c);
        EXPECT_EQ(s.currentState, c2.state) << c2.what;
        EXPECT_EQ(s.win32ExitCode, c2.exitCode) << c2.what;
        EXPECT_EQ(s.serviceSpecificExitCode, c2.specific) << c2.what;
        EXPECT_EQ(s.waitHint, c2.waitHint) << c2.what;
    }
}

TEST(ServiceRecordsTest, ServiceKeysAreLowerCaseAndSafeAsFolderNames)
{
    EXPECT_EQ(ServiceKey(L"OsnZarv"), "osnzarv");
    EXPECT_EQ(ServiceKey(L"unbound"), "unbound");
    for (const wchar_t* bad : {L"", L"..", L".", L"a/b", L"a b", L"\u00e9"})
        EXPECT_EQ(ServiceKey(bad), "") << bad;
}

TEST(ServiceRecordsTest, RegistrationKeepsDescriptionTypeAndStartType)
{
    ServiceConfig c;
    c.name = L"OsnZarv";
    c.argv = {"/opt/zarv/ostrel-cloud-zarv"};
    c.readiness = "reported";
    c.description = L"Manages roaming network connection to Ostrel Cloud.";
    c.serviceType = kServiceWin32OwnProcess;
    c.startType = kServiceAutoStart;
    ServiceConfig back;
    ASSERT_TRUE(ParseServiceConfig(FormatServiceConfig(c), back));
    EXPECT_EQ(back.description, c.description);
    EXPECT_EQ(back.serviceType, 0x10u);
    EXPECT_EQ(back.startType, 2u);
    EXPECT_EQ(back.readiness, "reported");

    // Records written before these keys existed read with the defaults.
    ASSERT_TRUE(ParseServiceConfig("name=old\narg=/bin/true\n", back));
    EXPECT_EQ(back.startType, kServiceDemandStart);
    EXPECT_TRUE(back.description.empty());
    EXPECT_FALSE(ParseServiceConfig("name=x\narg=/bin/true\nstart=auto\n", back));
}

TEST(ServiceRecordsTest, StatusRecordRoundTripsAndRejectsTornOrForeignText)
{
    StatusRecord r;
    r.pid = 4242;
    r.startTime = 987654;
    r.status.currentState = kServiceRunning;
    r.status.controlsAccepted = 0x185;
    r.status.waitHint = 2000;
    r.status.checkPoint = 3;
    const std::string text = FormatStatusRecord(r);
    const auto back = ParseStatusRecord(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 4242u);
    EXPECT_EQ(back->startTime, 987654u);
    EXPECT_EQ(back->status.currentState, kServiceRunning);
    EXPECT_EQ(back->status.controlsAccepted, 0x185u);
    EXPECT_EQ(back->status.waitHint, 2000u);
    EXPECT_EQ(back->status.checkPoint, 3u);
    EXPECT_EQ(back->status.serviceType, 0x10u);

    const std::string bad[] = {
        "",
        text.substr(0, text.size() - 1),          // no final newline: torn
        text.substr(0, text.size() / 2),          // cut in the middle
        text + text,                              // two records
        "4242 987654 16 5 389 0 0 0 2000\n",      // not a state of ours
        "0 987654 16 4 389 0 0 0 2000\n",         // no process
        "4242 987654 16 4 389 0 0 0\n",           // a word missing
        "4242 987654 16 4 389 0 0 0 2000 7\n",    // a word too many
        "4242 987654 16 4 0x185 0 0 0 2000\n",    // not decimal
        "4242 987654 16 4 389 0 0 0 99999999999\n", // out of range
    };
    for (const auto& b : bad)
        EXPECT_FALSE(ParseStatusRecord(b)) << b;
}

TEST(ServiceRecordsTest, ReportedReadinessFollowsTheProgramsOwnReport)
{
    ServiceConfig c;
    c.readiness = "reported";
    c.startWaitHint = 10000;
    c.stopWaitHint = 500;
    const ProcessRecord p{100, 5};
    const auto Report = [](uint32_t state, uint32_t accepted, uint32_t exitCode = 0) {
        ServiceStatus s;
        s.currentState = state;
        s.controlsAccepted = accepted;
        s.waitHint = 2000;
        s.win32ExitCode = exitCode;
        return std::optional<ServiceStatus>(s);
    };
    struct Case {
        const char* what;
        ProcessFacts facts;
        std::optional<ServiceStatus> reported;
        uint32_t state, accepted, exitCode, waitHint;
    };
    const Case cases[] = {
        {"nothing reported", {p, true, false, false, {}}, {}, kServiceStartPending, 0, 0, 10000},
        {"start pending reported", {p, true, false, false, {}}, Report(2, 0), kServiceStartPending, 0, 0, 2000},
        {"running reported", {p, true, false, false, {}}, Report(4, 0x185), kServiceRunning, 0x185, 0, 2000},
        {"stopping on its own", {p, true, false, false, {}}, Report(3, 0x185), kServiceStopPending, 0x185, 0, 2000},
        {"says stopped, still runs", {p, true, false, false, {}}, Report(1, 0x185), kServiceStopPending, 0, 0, 500},
        {"stop sent", {p, true, true, false, {}}, Report(4, 0x185), kServiceStopPending, 0, 0, 500},
        {"ended after reporting stopped",
         {p, false, true, false, ExitRecord{100, false, 0}}, Report(1, 0x185), kServiceStopped, 0, 0, 0},
        {"ended with an exit code of its own",
         {p, false, false, false, ExitRecord{100, false, 0}}, Report(1, 0x185, 1064), kServiceStopped, 0, 1064, 0},
        {"killed while stopping", {p, false, true, false, ExitRecord{100, true, 9}}, Report(3, 0x185), kServiceStopped,
         0, kErrorProcessAborted, 0},
    };
    for (const auto& c2 : cases) {
        const ServiceStatus s = DeriveServiceStatus(c2.facts, c, c2.reported);
        EXPECT_EQ(s.currentState, c2.state) << c2.what;
        EXPECT_EQ(s.controlsAccepted, c2.accepted) << c2.what;
        EXPECT_EQ(s.win32ExitCode, c2.exitCode) << c2.what;
        EXPECT_EQ(s.waitHint, c2.waitHint) << c2.what;
    }
}
