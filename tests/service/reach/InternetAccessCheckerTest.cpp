/*
 * Drives CInternetAccessChecker against a local scripted HTTP server and the ZarvCloud testbed,
 * and CIPAddressCheckerDns against a DNS query object that records what it is asked. Each internet
 * check goes through RunCheck, which turns the callback into a future the test can block on. The
 * fixture's settings set a short probe timeout so that hanging replies end quickly. The tables pin
 * down three things. Only an exact marker in the reply body decides success. Transport and parse
 * failures arrive as the error code. DNS checker failures come back as text with an empty address.
 */
#include "service/reach/IPAddressChecker.h"
#include "service/reach/HttpErrors.h"
#include "service/reach/InternetAccessChecker.h"
#include "testbed/ZarvCloud.h"

#include "support/LogRecorder.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using zarv::test::ScriptedHttpServer;
using zarv::test::ScriptedReply;
using boost::system::error_code;

namespace {

// What a check's callback reported: the verdict, and an error code that stays clear unless the
// check failed to get a verdict.
struct Result {
    bool succeeded = false;
    error_code ec;
};

class InternetAccessCheckerTest : public ::testing::Test {
protected:
    // Every test in this fixture starts with a probe timeout of 1, so a hanging reply ends well
    // inside RunCheck's 30-second net; the cancel test raises it to 60 so that only the cancel can
    // end its check.
    InternetAccessCheckerTest() { settings->SetInternetProbeTimeout(1); }

    Result RunCheck(IInternetAccessChecker& checker)
    {
        std::promise<Result> done;
        // Check reports through a callback that may run on another thread; the promise carries the
        // verdict and error back to the waiting test thread.
        checker.Check([&](bool ok, const error_code& ec) { done.set_value({ok, ec}); });
        auto f = done.get_future();
        // A safety net against a hung test, not a timing assertion.
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return {false, boost::asio::error::would_block};
        return f.get();
    }

    zarv::test::TempDir dir;
    CSettingsPtr settings = std::make_shared<CSettings>((dir / "config.ini").wstring());
    HttpClientPtr client = std::make_shared<HttpClient>();
    ScriptedHttpServer server;
};

// Builds raw reply text from a status line and body with an HTML content type and no length
// header.
std::string Page(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\n\r\n" + body;
}

} // namespace

// The checker succeeds only when the body holds the exact, case-sensitive Connect_test_succeeded;
// the status code is ignored, so the 500 row passes, and the header is ignored, so the X-Marker
// row fails. A redirect page without the marker is a plain false.
TEST_F(InternetAccessCheckerTest, OnlyTheMarkerInTheBodyCounts)
{
    CInternetAccessChecker checker(client, settings, "127.0.0.1", std::to_string(server.Port()));
    struct Row {
        std::string reply;
        bool succeeded;
    } rows[] = {
        {Page("200 OK", "Connect_test_succeeded"), true},
        {Page("200 OK", "<html><body>Connect_test_succeeded</body></html>\n"), true},
        {Page("500 Internal Server Error", "oops Connect_test_succeeded"), true}, // status not examined
        {Page("200 OK", "connect_test_succeeded"), false},
        {Page("200 OK", "Connect_test_succeede"), false},
        {"HTTP/1.1 200 OK\r\nX-Marker: Connect_test_succeeded\r\n\r\nportal", false}, // head not examined
        {Page("302 Found", "<a href=\"http://portal.example/\">login</a>"), false},
    };
    for (const auto& r : rows) {
        // The same checker object is reused for every row; only the server's next reply changes.
        server.SetReply({{r.reply}});
        const Result got = RunCheck(checker);
        EXPECT_EQ(got.succeeded, r.succeeded) << r.reply;
        // A reply without the marker is a negative answer, not an error, so ec stays clear in
        // every row.
        EXPECT_FALSE(got.ec) << r.reply << ": " << got.ec.message();
    }
    // Every request is a bare GET of / with Connection: close and a Host of the configured
    // address, without the port.
    for (const auto& head : server.Requests())
        EXPECT_EQ(head, "GET / HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(InternetAccessCheckerTest, TransportErrorsPassThrough)
{
    // Opens a server only to learn a free port, and the server closes when the lambda returns, so
    // a connect to that port is refused.
    const uint16_t closedPort = [] {
        ScriptedHttpServer gone;
        return gone.Port();
    }();
    CInternetAccessChecker refused(client, settings, "127.0.0.1", std::to_string(closedPort));
    const Result r = RunCheck(refused);
    EXPECT_FALSE(r.succeeded);
    EXPECT_EQ(r.ec, boost::asio::error::connection_refused);

    // An HTTP/1.0 status line fails even with the marker in the body: the client reports a parse
    // error instead of a verdict.
    server.SetReply({{"HTTP/1.0 200 OK\r\n\r\nConnect_test_succeeded"}});
    CInternetAccessChecker old(client, settings, "127.0.0.1", std::to_string(server.Port()));
    const Result p = RunCheck(old);
    EXPECT_FALSE(p.succeeded);
    EXPECT_EQ(p.ec.message(), "Server response cannot be parsed.");
}

TEST_F(InternetAccessCheckerTest, AHangingTestAddressTimesOutAfterTheProbeTimeout)
{
    // The scripted reply sends nothing and keeps the connection open, so only the probe timeout
    // can end the check.
    server.SetReply({{}, {}, ScriptedReply::End::Hang});
    CInternetAccessChecker checker(client, settings, "127.0.0.1", std::to_string(server.Port()));
    const Result r = RunCheck(checker);
    EXPECT_FALSE(r.succeeded);
    EXPECT_EQ(r.ec, boost::asio::error::timed_out);
}

TEST_F(InternetAccessCheckerTest, ACheckCanBeCancelled)
{
    server.SetReply({{}, {}, ScriptedReply::End::Hang});
    // With 60 the timeout cannot race the cancel, so operation_aborted proves the cancel ended the
    // check.
    settings->SetInternetProbeTimeout(60);
    CInternetAccessChecker checker(client, settings, "127.0.0.1", std::to_string(server.Port()));
    std::promise<Result> done;
    // Check returns a callable that cancels the check it started.
    auto cancel = checker.Check([&](bool ok, const error_code& ec) { done.set_value({ok, ec}); });
    // Cancels only after the server has seen the request, so the cancel hits an exchange already
    // in flight.
    ASSERT_TRUE(server.WaitForRequests());
    cancel();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get().ec, boost::asio::error::operation_aborted);
    cancel(); // after completion: nothing
}

namespace {

// Answers as told and notes what it was asked.
class FakeDnsQuery : public zarv::platform::IDnsQuery {
public:
    // Records each query under the lock, then answers: status 0 fills address with answer, any
    // other status clears address and is returned for the checker to report.
    uint32_t QueryA(const std::string& name, const std::vector<std::string>& servers, std::string& address) override
    {
        std::lock_guard<std::mutex> g(m);
        asked.push_back({name, servers});
        address = status == 0 ? answer : "";
        return status;
    }
    std::mutex m; // guards asked
    std::vector<std::pair<std::string, std::vector<std::string>>> asked;
    // The test sets status and answer before a check runs; only asked is shared with the query
    // thread and locked.
    uint32_t status = 0;
    std::string answer = "203.0.113.9";
};

// calls counts callback invocations, so a test can tell exactly one report from none or several.
struct Checked {
    int calls = 0;
    std::string address;
    std::string error;
};

// The result is read as soon as Check returns, so this helper relies on the callback having fired
// by then; the lambda captures c by reference.
Checked RunDnsCheck(const std::string& url, const std::shared_ptr<FakeDnsQuery>& dns)
{
    Checked c;
    CIPAddressCheckerDns checker(url, dns);
    checker.Check([&](const std::string& a, const std::string& e) {
        ++c.calls;
        c.address = a;
        c.error = e;
    });
    return c;
}

} // namespace

TEST(IPAddressCheckerDnsTest, AsksTheServersTheUrlHostResolvesTo)
{
    auto dns = std::make_shared<FakeDnsQuery>();
    for (const char* url : {"http://127.0.0.1/", "https://127.0.0.1:8443/path?q=1", "HTTP://127.0.0.1"}) {
        const Checked c = RunDnsCheck(url, dns);
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.address, "203.0.113.9") << url;
        EXPECT_EQ(c.error, "") << url;
    }
    for (const auto& [name, servers] : dns->asked) {
        EXPECT_EQ(name, "-.-");
        EXPECT_EQ(servers, std::vector<std::string>{"127.0.0.1"});
    }
}

// An unclosed IPv6 bracket and port 99999, which is above 65535, fail to parse. An empty URL, an
// IPv6-only host and a scheme-less text read as a path fail to resolve. No row reaches the query,
// as the empty asked list checks.
TEST(IPAddressCheckerDnsTest, FailuresAreTextWithAnEmptyAddress)
{
    auto dns = std::make_shared<FakeDnsQuery>();
    struct Row {
        std::string url;
        std::string errorPrefix;
    } rows[] = {
        {"", "Failed to resolve OSN URL: "},
        {"http://[::1", "Failed to parse OSN URL: "},
        {"http://127.0.0.1:99999/", "Failed to parse OSN URL: "},
        {"http://[::1]/", "Failed to resolve OSN URL: "}, // IPv6 only: no server the query can take
        {"zarv.invalid", "Failed to resolve OSN URL: "},  // a path, no host
    };
    for (const auto& r : rows) {
        const Checked c = RunDnsCheck(r.url, dns);
        EXPECT_EQ(c.calls, 1) << r.url;
        EXPECT_EQ(c.address, "") << r.url;
        // rfind at position 0 tests for a prefix; only the prefix of each message is fixed here.
        EXPECT_EQ(c.error.rfind(r.errorPrefix, 0), 0u) << r.url << ": " << c.error;
    }
    EXPECT_TRUE(dns->asked.empty());

    // Each nonzero query status is reported as its decimal number at the end of a fixed sentence,
    // with an empty address.
    for (uint32_t status : {9501u, 9003u, 1460u}) {
        dns->status = status;
        const Checked c = RunDnsCheck("http://127.0.0.1/", dns);
        EXPECT_EQ(c.address, "");
        EXPECT_EQ(c.error, "Failed to query the host record for -.- and the error is " + std::to_string(status));
    }
}

TEST(IPAddressCheckerDnsTest, StartAndDetailsAreLogged)
{
    // The filter is switched on only while this one check runs, and the recorder must then hold
    // both DNS start lines.
    zarv::log::SetLogFilter(true);
    zarv::test::LogRecorder log;
    RunDnsCheck("http://127.0.0.1/", std::make_shared<FakeDnsQuery>());
    zarv::log::SetLogFilter(false);
    EXPECT_TRUE(log.ContainsPrefix("DNS Request start at: "));
    EXPECT_TRUE(log.ContainsPrefix("DNS Request Details: Start at: "));
}

// One plain listener, one fault per row. A 500 page fails without an error. Garbage gives
// response_parse_error. A connection kept open ends in timed_out after the probe timeout.
TEST_F(InternetAccessCheckerTest, AgainstZarvCloud)
{
    using zarv::testbed::ZarvFault;
    zarv::testbed::ZarvScenario scenario;
    // One default listener; Port(0) reads its port.
    scenario.listeners.push_back({});
    zarv::testbed::CZarvCloud cloud(scenario);
    cloud.Start();
    CInternetAccessChecker checker(client, settings, "127.0.0.1", std::to_string(cloud.Port(0)));
    struct Row {
        ZarvFault::Kind fault;
        bool succeeded;
        error_code ec;
    } rows[] = {
        {ZarvFault::Kind::None, true, {}},
        {ZarvFault::Kind::Status500, false, {}}, // its error page carries no marker
        {ZarvFault::Kind::Garbage, false, http_errors::response_parse_error},
        {ZarvFault::Kind::KeepOpen, false, boost::asio::error::timed_out},
    };
    for (const auto& r : rows) {
        ZarvFault fault;
        fault.kind = r.fault;
        // Each row sets a single fault before its check, and the same checker is reused for all of
        // them.
        cloud.SetFaults({fault});
        const Result got = RunCheck(checker);
        EXPECT_EQ(got.succeeded, r.succeeded) << zarv::testbed::FaultName(r.fault);
        EXPECT_EQ(got.ec, r.ec) << zarv::testbed::FaultName(r.fault) << ": " << got.ec.message();
    }
}
