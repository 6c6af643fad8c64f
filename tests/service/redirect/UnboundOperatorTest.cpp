/*
 * Drives CUnboundOperator and CEventHandlerUnbound against a FakeServiceManager, a FakeWaitClock
 * and a FakeProcessLauncher, and checks the argument vectors handed to the launcher and the
 * records LogRecorder collects. The fixture scripts the statuses that the CServiceCtrl client
 * reads. Answer chains launcher replies keyed by the command words after the configuration, so a
 * test that needs several replies calls it once per command. Operator builds a fresh operator on
 * each call, and the loops use that after they change svc->script. The tests cover the
 * running-service gate, refused arguments, parsing of listings, logging of failures and the order
 * of commands that ConfigureForwards issues.
 */
#include "service/redirect/EventHandlerUnbound.h"
#include "service/redirect/UnboundOperator.h"

#include "support/FakeProcessLauncher.h"
#include "support/FakeServiceManager.h"
#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace zarv::platform;
using namespace zarv::test;
using zarv::log::info;
using zarv::log::warning;
using Lines = std::vector<std::string>;

namespace {

// Each test gets new fakes, so scripts, recorded calls and log records never carry over between
// tests.
class UnboundOperatorTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeServiceManager> scm = std::make_shared<FakeServiceManager>();
    // This name must match the one Operator passes to CServiceCtrl, or the client would control a
    // different service.
    std::shared_ptr<FakeService> svc = scm->Add(L"unbound");
    std::shared_ptr<FakeWaitClock> clock = std::make_shared<FakeWaitClock>();
    std::shared_ptr<FakeProcessLauncher> launcher = std::make_shared<FakeProcessLauncher>();
    // Loops that check record counts call Clear at the start of each case, because the recorder
    // lives for the whole test.
    LogRecorder log;

    // By default the service reports running, so tool commands go ahead unless a test scripts
    // something else.
    void SetUp() override { svc->script = {Status(kServiceRunning)}; }

    CUnboundOperatorPtr Operator(bool withClient = true)
    {
        // Operator(false) passes a null client, the case in which the operator has no service to
        // ask.
        auto client = withClient ? std::make_shared<CServiceCtrl>(L"unbound", scm, clock) : nullptr;
        // Every command starts with this tool path, then "-c" and this configuration.
        return std::make_shared<CUnboundOperator>(client, CUnboundOperator::Tool{"/opt/unbound-control", "/etc/u.conf"},
                                                  launcher);
    }

    // The tool answers `command` (the words after the configuration) with this output and code.
    void Answer(const std::string& command, const std::string& output, int exitCode = 0)
    {
        // The earlier answer is kept so that unmatched commands fall through to it, and the last
        // command registered is checked first.
        auto previous = launcher->answer;
        launcher->answer = [=](const std::vector<std::string>& argv) {
            std::string words;
            // argv[0..2] hold the tool, "-c" and the configuration, so the words start at index 3;
            // {tool, -c, conf, get_option, interface} gives "get_option interface".
            for (size_t i = 3; i < argv.size(); ++i)
                words += (i > 3 ? " " : "") + argv[i];
            if (words == command)
                return ProcessResult::Exited(exitCode, output);
            // If no earlier answer exists, an unmatched command gets a default-constructed
            // ProcessResult.
            return previous ? previous(argv) : ProcessResult{};
        };
    }
};

// Each server in the space-separated list becomes its own argument, and a forward_add does not
// capture output.
TEST_F(UnboundOperatorTest, RunsTheToolWithTheConfiguration)
{
    auto op = Operator();
    op->ForwardAdd("corp.example", "10.1.0.53 10.1.0.54");
    ASSERT_EQ(launcher->calls.size(), 1u);
    EXPECT_EQ(launcher->calls[0].argv, (Lines{"/opt/unbound-control", "-c", "/etc/u.conf", "forward_add", "corp.example",
                                              "10.1.0.53", "10.1.0.54"}));
    EXPECT_FALSE(launcher->calls[0].capture);
}

// A zone or server word that starts with "-" stops the call before the launcher runs, with exactly
// one warning for each refused call.
TEST_F(UnboundOperatorTest, ArgumentsThatReadAsToolOptionsAreRefused)
{
    struct Case {
        std::string zone;
        std::string servers; // empty: a remove
    };
    // The tool reads an option after its command word too ("-c" another configuration).
    const Case cases[] = {
        {"-c/tmp/other.conf", "10.1.0.53"},
        {"corp.example", "10.1.0.53 -s127.0.0.1@8953"},
        {"-s127.0.0.1@8953", ""},
    };
    auto op = Operator();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone + " " + c.servers);
        log.Clear();
        if (c.servers.empty())
            op->ForwardRemove(c.zone);
        else
            op->ForwardAdd(c.zone, c.servers);
        EXPECT_TRUE(launcher->calls.empty());
        ASSERT_EQ(log.Records().size(), 1u);
        EXPECT_EQ(log.Records()[0].severity, warning);
    }
    // After the refusals the same operator still runs ordinary commands.
    op->ForwardAdd("corp.example", "10.1.0.53 10.1.0.54");
    EXPECT_EQ(launcher->calls.size(), 1u) << "ordinary names and addresses still go through";
}

TEST_F(UnboundOperatorTest, ToolOperationsAreSkippedUnlessTheServiceRuns)
{
    // Every outcome other than running, including a status query that fails, must skip the tool
    // without logging anything.
    for (uint32_t state : {kServiceStopped, kServiceStartPending, kServiceStopPending, uint32_t{1060}}) {
        // Values above 4 are scripted as a failed query rather than as a reported state.
        svc->script = {state > 4 ? QueryError(state) : Status(state)};
        auto op = Operator();
        op->ForwardAdd("a.example", "1.2.3.4");
        op->ForwardRemove("a.example");
        EXPECT_EQ(op->ListForwards(), L"");
        op->RemoveAllForwards();
        Lines list;
        EXPECT_FALSE(op->GetInterfaces(list));
        EXPECT_TRUE(CEventHandlerUnbound(op, nullptr, {}).GetResolverAddresses().empty());
    }
    // These are checked after the loop, so they cover every state at once.
    EXPECT_TRUE(launcher->calls.empty());
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(UnboundOperatorTest, WithoutAClientNothingRunsAndStopSucceeds)
{
    auto op = Operator(false);
    op->ForwardAdd("a.example", "1.2.3.4");
    op->RemoveAllForwards();
    // With no service to stop, StopResolver still reports success.
    EXPECT_TRUE(op->StopResolver());
    EXPECT_TRUE(CEventHandlerUnbound(op, nullptr, {}).GetResolverAddresses().empty());
    EXPECT_TRUE(launcher->calls.empty());
    EXPECT_EQ(svc->queries, 0);
}

TEST_F(UnboundOperatorTest, DefaultConstructionLogsAMissingService)
{
    // The scratch root has an empty service database, so the operator built from the machine
    // facilities finds no service, keeps a null ServiceCtrl and logs one error.
    zarv::test::ScratchRoot root; // a machine with an empty service database
    CUnboundOperator op(MakeMachineFacilities());
    EXPECT_EQ(op.ServiceCtrl(), nullptr);
    EXPECT_TRUE(op.StopResolver());
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{zarv::log::error, "ServiceException:Service unbound was not installed."}}));
}

TEST_F(UnboundOperatorTest, StopResolverStopsOnlyAnActiveService)
{
    // The service is already stopped, so StopResolver returns true without sending a stop.
    svc->script = {Status(kServiceStopped)};
    EXPECT_TRUE(Operator()->StopResolver());
    EXPECT_EQ(svc->stops, 0);

    // Two running statuses, a stop that answers StopPending, then kServiceStopped afterwards:
    // StopResolver sends exactly one stop and returns true.
    svc->script = {Status(kServiceRunning), Status(kServiceRunning)};
    svc->stopStatus = Status(kServiceStopPending, 0, 100).status;
    svc->afterStop = {Status(kServiceStopped)};
    EXPECT_TRUE(Operator()->StopResolver());
    EXPECT_EQ(svc->stops, 1);
}

TEST_F(UnboundOperatorTest, RemoveAllForwardsRemovesEveryListedZone)
{
    // The listing holds three zones, including the root "."; the first word of each line, trailing
    // dot kept, becomes a forward_remove in listing order, with one info record per zone.
    Answer("list_forwards", "corp.example. IN forward 10.1.0.53\n. IN forward 9.9.9.9\nip6.arpa. IN forward ::1\n");
    Operator()->RemoveAllForwards();
    EXPECT_EQ(launcher->Commands(), (Lines{"list_forwards", "forward_remove corp.example.", "forward_remove .",
                                           "forward_remove ip6.arpa."}));
    // Only the listing captures its output.
    EXPECT_TRUE(launcher->calls[0].capture);
    EXPECT_EQ(log.Messages(), (Lines{"remove forward zone: corp.example.", "remove forward zone: .",
                                     "remove forward zone: ip6.arpa."}));
}

TEST_F(UnboundOperatorTest, FailedListingsLogTheToolOutput)
{
    // Both commands exit with 1; each one logs its captured output unchanged, newline included, as
    // a warning, and RemoveAllForwards then removes nothing.
    Answer("list_forwards", "error: connect failed\n", 1);
    Answer("get_option interface", "error: no option\n", 1);
    auto op = Operator();
    op->RemoveAllForwards();
    Lines list;
    EXPECT_FALSE(op->GetInterfaces(list));
    EXPECT_EQ(launcher->Commands(), (Lines{"list_forwards", "get_option interface"}));
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{warning, "error: connect failed\n"}, {warning, "error: no option\n"}}));
}

TEST_F(UnboundOperatorTest, AToolThatCannotStartIsAWarning)
{
    ProcessResult overrun;
    overrun.end = ProcessResult::End::TimedOut;
    overrun.exitCode = -1;
    overrun.problem = "/opt/unbound-control did not end within 30000 ms and was killed: Connection timed out";
    // A tool that could not start, or that was killed at the time limit, did nothing it can tell.
    const ProcessResult cases[] = {ProcessResult::NotStarted(ENOENT, "cannot start /opt/unbound-control"), overrun};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        log.Clear();
        // Every command gets the same failed result; the lambda captures c by reference, which
        // stays valid for this iteration's calls.
        launcher->answer = [&](const std::vector<std::string>&) { return c; };
        auto op = Operator();
        op->ForwardAdd("a.example", "1.1.1.1");
        op->ForwardRemove("a.example");
        Lines list;
        EXPECT_FALSE(op->GetInterfaces(list));
        EXPECT_EQ(op->ListForwards(), L"");
        const auto records = log.Records();
        // Four operator calls give four warnings, and each carries the result's problem text
        // unchanged.
        ASSERT_EQ(records.size(), 4u);
        for (const auto& r : records) {
            EXPECT_EQ(r.severity, warning);
            EXPECT_EQ(r.message, c.problem);
        }
    }
    // After the loop the recorder holds only the second case, the timeout.
    EXPECT_EQ(log.Records()[0].message.rfind("/opt/unbound-control did not end", 0), 0u);
    // NotStarted appends the text for its errno to the message given.
    EXPECT_EQ(ProcessResult::NotStarted(ENOENT, "cannot start /opt/unbound-control").problem,
              "cannot start /opt/unbound-control: No such file or directory");
}

TEST_F(UnboundOperatorTest, ResolverAddressesFallBackTo127_0_0_3)
{
    struct Case {
        std::string output;
        Lines addresses;
    };
    const Case cases[] = {{"", {"127.0.0.3"}}, {"\n", {"127.0.0.3"}}, {"127.0.0.5\n", {"127.0.0.5"}},
                          {"127.0.0.5\n127.0.0.6\n", {"127.0.0.5", "127.0.0.6"}}};
    for (const auto& c : cases) {
        // Clearing the answer first keeps earlier cases out of the Answer chain.
        launcher->answer = {};
        Answer("get_option interface", c.output);
        EXPECT_EQ(CEventHandlerUnbound(Operator(), nullptr, {}).GetResolverAddresses(), c.addresses) << c.output;
    }
}

// Builds settings in memory that hold the resolver list, the dynamic zones and the forward-domain
// flag, stored as "1" or "0"; each key path is split only at '|'.
CSettingsPtr MakeSettings(const std::string& resolvers, const std::string& zones, bool forwardDomain)
{
    auto s = std::make_shared<CSettings>(L"/nonexistent/config.ini");
    CSettings::Tree tree;
    tree.put(CSettings::Tree::path_type(std::string(zarv::keys::kUnboundSection) + "|" + zarv::keys::kDNSResolver, '|'),
             resolvers);
    tree.put(CSettings::Tree::path_type(std::string(zarv::keys::kUnboundSection) + "|" + zarv::keys::kDynamicForwardZones, '|'),
             zones);
    tree.put(CSettings::Tree::path_type(std::string(zarv::keys::kApplicationSection) + "|" + zarv::keys::kForwardDomain, '|'),
             forwardDomain ? "1" : "0");
    s->SetTree(tree);
    return s;
}

// Returns a source that builds new NetworkParams from the captured servers and domain on each
// call.
CEventHandlerUnbound::NetworkParamsSource Params(Lines servers, std::string domain)
{
    return [=] {
        auto p = std::make_shared<NetworkParams>();
        p->dnsServers = servers;
        p->domainName = domain;
        return p;
    };
}

// The expected order is the root forward from the resolver setting, the dynamic zones whose
// pattern matches the whole external address, the interface query, both reverse zones, the domain
// zone when it is enabled and a domain is known, and finally list_forwards.
TEST_F(UnboundOperatorTest, ConfigureForwardsInstallsRootDynamicReverseAndDomainZones)
{
    // Entries have the form zone@pattern-servers and are separated by ";".
    const std::string zones = "corp.example@10\\.1\\..*-10.1.0.53,10.1.0.54; lab.example@10\\.2\\..*-10.2.0.9";
    const std::string root = "forward_add . 9.9.9.9 1.1.1.1";
    // A server the network lists twice goes out once, in sorted order.
    const std::string inAddr = "forward_add in-addr.arpa 192.168.1.1 192.168.1.2";
    const std::string ip6 = "forward_add ip6.arpa 192.168.1.1 192.168.1.2";
    const std::string own = "get_option interface";
    struct Case {
        std::string externalIp;
        bool forwardDomain;
        std::string domain;
        Lines commands;
    };
    const Case cases[] = {
        {"10.1.2.3", true, "home.lan",
         {root, "forward_add corp.example 10.1.0.53 10.1.0.54", own, inAddr, ip6,
          "forward_add home.lan 192.168.1.1 192.168.1.2", "list_forwards"}},
        {"10.2.0.1", false, "home.lan", {root, "forward_add lab.example 10.2.0.9", own, inAddr, ip6, "list_forwards"}},
        // A pattern must match the whole address; no domain, nothing to forward it to.
        {"110.1.2.3", true, "", {root, own, inAddr, ip6, "list_forwards"}},
    };
    for (const auto& c : cases) {
        launcher->calls.clear();
        log.Clear();
        // The handler logs this listing as a "Forward information:" record without the leading
        // spaces or the newline.
        Answer("list_forwards", "  . IN forward 9.9.9.9 1.1.1.1\n");
        Answer("get_option interface", "127.0.0.3\n");
        // The machine's list already holds the resolver's own address (adapters redirected).
        CEventHandlerUnbound handler(Operator(), MakeSettings("9.9.9.9,1.1.1.1", zones, c.forwardDomain),
                                     Params({"192.168.1.2", "127.0.0.3", "192.168.1.1", "192.168.1.2"}, c.domain));
        handler.ConfigureForwards(c.externalIp);
        EXPECT_EQ(launcher->Commands(), c.commands) << c.externalIp;
        EXPECT_TRUE(log.Contains(info, "Forward information: . IN forward 9.9.9.9 1.1.1.1"));
    }
}

TEST_F(UnboundOperatorTest, ConfigureForwardsWithoutNetworkParametersOrSettings)
{
    // Parameters unavailable: only the configured zones, and no forward information record.
    CEventHandlerUnbound(Operator(), MakeSettings("", "", true), [] { return std::shared_ptr<NetworkParams>(); })
        .ConfigureForwards("10.1.2.3");
    // An empty resolver setting still issues a root forward_add with no servers; with no
    // parameters, neither the interface query nor list_forwards follows.
    EXPECT_EQ(launcher->Commands(), (Lines{"forward_add ."}));
    EXPECT_FALSE(log.ContainsPrefix("Forward information: "));

    // No settings: only the network's zones.
    launcher->calls.clear();
    // Null settings give no root forward, no dynamic zones and no domain zone, even though
    // home.lan is known.
    CEventHandlerUnbound(Operator(), nullptr, Params({"192.168.1.1"}, "home.lan")).ConfigureForwards("10.1.2.3");
    EXPECT_EQ(launcher->Commands(), (Lines{"get_option interface", "forward_add in-addr.arpa 192.168.1.1",
                                           "forward_add ip6.arpa 192.168.1.1", "list_forwards"}));

    // Only the resolver's own address on the machine's list: no reverse zones at all.
    launcher->calls.clear();
    // The interface list returns the only server, so nothing is left to forward; list_forwards
    // still runs and logs an empty record.
    Answer("get_option interface", "127.0.0.3\n");
    CEventHandlerUnbound(Operator(), nullptr, Params({"127.0.0.3"}, "")).ConfigureForwards("10.1.2.3");
    EXPECT_EQ(launcher->Commands(), (Lines{"get_option interface", "list_forwards"}));
    EXPECT_TRUE(log.Contains(info, "Forward information: "));
}

} // namespace
