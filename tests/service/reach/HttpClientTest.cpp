/*
 * Tests the HTTP client. It first checks the pure parsers for the status line, header lines and
 * streamed responses, then runs whole exchanges against a ScriptedHttpServer on the loopback
 * address. Waiter turns each request's completion callback into a blocking Outcome and records the
 * thread that called it. Tests use this to show that a request ends with one callback, on the
 * client's thread, whether it finishes, fails, is cancelled or outlives its client. Every test
 * runs in a scratch root; TLS tests share one test PKI built per suite and install its CA into
 * that root.
 */
#include "service/reach/HttpClient.h"
#include "service/reach/HttpErrors.h"

#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestPki.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

using zarv::test::ScriptedHttpServer;
using zarv::test::ScriptedReply;
using End = ScriptedReply::End;
using boost::system::error_code;

namespace {

// What one request's callbacks delivered.
struct Outcome {
    // Counts callbacks so tests can prove a request never completes more than once.
    int calls = 0;
    error_code ec;
    uint32_t status = 0;
    std::string message;
    std::map<std::string, std::string> headers;
    std::string body;
    std::thread::id thread;
};

// Collects a request's callbacks and waits for the first one.
class Waiter {
public:
    // The callback captures this, so the Waiter must outlive the request's completion. Each call
    // overwrites every field with the latest delivery and wakes Wait.
    HttpRequestBase::Callback Callback()
    {
        return [this](const HttpRequestBase&, const HttpResponse& r, const error_code& ec) {
            std::lock_guard<std::mutex> g(m_);
            ++o_.calls;
            o_.ec = ec;
            o_.status = r.statusCode;
            o_.message = r.statusMessage;
            o_.headers = r.headers;
            o_.body = r.BodyText();
            o_.thread = std::this_thread::get_id();
            cv_.notify_all();
        };
    }
    // A safety net against a hung test, not a timing assertion.
    Outcome Wait()
    {
        std::unique_lock<std::mutex> l(m_);
        // After 30 seconds it returns whatever is there, possibly with calls still 0.
        cv_.wait_for(l, std::chrono::seconds(30), [this] { return o_.calls > 0; });
        return o_;
    }
    // Snapshot without waiting. Tests use it to show that no callback has come yet, or that no
    // second one came.
    Outcome Now()
    {
        std::lock_guard<std::mutex> g(m_);
        return o_;
    }

private:
    std::mutex m_; // guards o_
    std::condition_variable cv_;
    Outcome o_;
};

HttpRequestBasePtr Plain(HttpClient& client, uint16_t port, const std::string& path = "/")
{
    auto r = client.CreateRequest(false);
    r->host = "127.0.0.1";
    r->service = std::to_string(port);
    r->path = path;
    return r;
}

// One GET of / with a fresh Waiter, blocking until the callback has run.
Outcome Exchange(HttpClient& client, uint16_t port)
{
    Waiter w;
    auto r = Plain(client, port);
    r->SetCallback(w.Callback());
    r->Start();
    return w.Wait();
}

// Every test runs in a scratch root. TLS tests use certificates for "localhost" and 127.0.0.1
// and trust their CA through the scratch root.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The PKI is built only when Unavailable gives an empty reason. Otherwise pki_ stays null
        // and the TLS tests skip with that reason.
        if (zarv::test::TestPki::Unavailable().empty())
            pki_ = std::make_unique<zarv::test::TestPki>(std::vector<std::string>{"localhost", "127.0.0.1"});
    }
    static void TearDownTestSuite() { pki_.reset(); }
    // TLS tests skip without certificates.
    bool NoPki() const { return !pki_; }

    // The host is the name the certificate check compares against, so the same server can be
    // reached as localhost or as 127.0.0.1.
    Outcome Get(HttpClient& client, const std::string& host, uint16_t port)
    {
        Waiter w;
        auto r = client.CreateRequest(true);
        r->host = host;
        r->service = std::to_string(port);
        r->path = "/";
        r->SetCallback(w.Callback());
        r->Start();
        return w.Wait();
    }

    // static inline lets one PKI be shared by every test in the suite without a definition outside
    // the class.
    static inline std::unique_ptr<zarv::test::TestPki> pki_;
    zarv::test::ScratchRoot root;
};

// The client reports any unparseable or oversized reply with this error.
const error_code kParseError = http_errors::response_parse_error;

} // namespace

TEST_F(HttpClientTest, StatusLineTable)
{
    struct Row {
        const char* line;
        bool ok;
        uint32_t code;
        const char* message;
    } rows[] = {
        {"HTTP/1.1 200 OK", true, 200, " OK"},
        {"HTTP/1.1 404  Not Found ", true, 404, "  Not Found "},
        {"HTTP/1.1 200", true, 200, ""},
        {"HTTP/1.1 -1 Minus", true, 0, " Minus"},
        {"HTTP/1.1 99999999999 Big", true, 0, " Big"},
        {"HTTP/1.1 4294967296 Big", true, 0, " Big"},
        {"HTTP/1.1 4294967295 Max", true, 4294967295u, " Max"},
        {"HTTP/1.1 2OO Letters", true, 0, " Letters"},
        {"HTTP/1.0 200 OK", false, 0, ""},
        {"HTTP/1.10 200 OK", false, 0, ""},
        {"http/1.1 200 OK", false, 0, ""},
        {"", false, 0, ""},
        {"garbage", false, 0, ""},
    };
    for (const auto& r : rows) {
        // Sentinel values that a successful parse must overwrite.
        uint32_t code = 7;
        std::string message = "x";
        ASSERT_EQ(ParseStatusLine(r.line, "1.1", code, message), r.ok) << r.line;
        if (r.ok) {
            EXPECT_EQ(code, r.code) << r.line;
            EXPECT_EQ(message, r.message) << r.line;
        }
    }
}

TEST_F(HttpClientTest, HeaderLinesKeepValuesAsWrittenAndTheLastOfARepeat)
{
    std::map<std::string, std::string> h;
    // Values keep their leading space, a line without a colon is dropped, and a repeated name
    // keeps its later value. Only the first colon splits name from value: D::e: gives the value
    // :e:.
    ParseHeaderLines("B:x\r\nA: y\r\nno colon here\r\nB:z\r\nC:\r\nD::e:", h);
    EXPECT_EQ(h, (std::map<std::string, std::string>{{"A", " y"}, {"B", "z"}, {"C", ""}, {"D", ":e:"}}));
}

TEST_F(HttpClientTest, ReaderGivesTheSameResponseForAnySplitOfTheBytes)
{
    const std::string wire = "HTTP/1.1 202 Accepted\r\nX-A: 1\r\nX-B:2\r\n\r\nline one\r\n\r\nline two";
    // Every chunk size from 1 byte up to the whole response must give the same result. This proves
    // the reader keeps its state across a split anywhere, including inside a CRLF.
    for (size_t step = 1; step <= wire.size(); ++step) {
        HttpResponse r;
        HttpResponseReader reader("1.1", r);
        for (size_t i = 0; i < wire.size(); i += step)
            ASSERT_TRUE(reader.Feed(wire.data() + i, std::min(step, wire.size() - i))) << step;
        EXPECT_TRUE(reader.InBody());
        EXPECT_EQ(r.statusCode, 202u);
        EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"X-A", " 1"}, {"X-B", "2"}})) << step;
        // After the head's blank line, any further CRLFs are plain body text.
        EXPECT_EQ(r.BodyText(), "line one\r\n\r\nline two") << step;
    }
}

// The head cap is 65536 bytes counted through the closing blank line. In the first row that is the
// status line, plus 3 for "X: ", plus 65536 minus the status line minus 7 bytes of h, plus 4 for
// the two CRLFs. Those add up to exactly 65536; the second row has one byte more. The body cap is
// 1 MiB.
TEST_F(HttpClientTest, ReaderCapsHeadAndBody)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    struct Row {
        std::string wire;
        bool ok;
    } rows[] = {
        // A head of exactly the cap is read; one byte more is not.
        {status + "X: " + std::string(65536 - status.size() - 7, 'h') + "\r\n\r\n", true},
        {status + "X: " + std::string(65536 - status.size() - 6, 'h') + "\r\n\r\n", false},
        {status + std::string(70000, 'h'), false}, // never ends
        {"HTTP/1.1" + std::string(70000, ' '), false},
        {status + "\r\n" + std::string(1024 * 1024, 'b'), true},
        {status + "\r\n" + std::string(1024 * 1024 + 1, 'b'), false},
    };
    for (const auto& r : rows) {
        // Each wire is fed whole, then in 4096-byte chunks, then in 1000-byte chunks. Feeding
        // stops at the first refusal, and the body never grows past the cap along any path.
        for (size_t step : {r.wire.size(), size_t(4096), size_t(1000)}) {
            HttpResponse resp;
            HttpResponseReader reader("1.1", resp);
            bool ok = true;
            for (size_t i = 0; i < r.wire.size() && ok; i += step)
                ok = reader.Feed(r.wire.data() + i, std::min(step, r.wire.size() - i));
            EXPECT_EQ(ok, r.ok) << r.wire.size() << " by " << step;
            EXPECT_LE(resp.body.size(), 1024u * 1024u);
        }
    }
}

TEST_F(HttpClientTest, RequestBytesAreExact)
{
    ScriptedHttpServer server;
    server.SetReply({{"HTTP/1.1 200 OK\r\n\r\n"}});
    HttpClient client;
    Waiter w;
    auto r = Plain(client, server.Port(), "/a?b=c");
    r->headers = {{"B", "2"}, {"A", "1"}, {"X-Vexal-Cmd", "17; v=\"K0A000005\""}};
    r->SetCallback(w.Callback());
    r->Start();
    EXPECT_FALSE(w.Wait().ec);
    ASSERT_EQ(server.Requests().size(), 1u);
    // Headers are sent in name order whatever order they were given in, each as name, colon and
    // space. Host is added last, and a blank line ends the head.
    EXPECT_EQ(server.Requests()[0], "GET /a?b=c HTTP/1.1\r\nA: 1\r\nB: 2\r\nX-Vexal-Cmd: 17; v=\"K0A000005\"\r\n"
                                    "Host: 127.0.0.1\r\n\r\n");
    // requestText keeps the exact bytes sent, so it can be compared with what the server received.
    EXPECT_EQ(r->requestText, server.Requests()[0]);
}

// One client and one server serve every row in turn. A version other than 1.1, or a reply that is
// not HTTP, is a parse error. A close before the head ends is eof, with any status parsed so far
// still reported.
TEST_F(HttpClientTest, ReplyTable)
{
    const std::string big(1024 * 1024, 'b');
    struct Row {
        const char* name;
        ScriptedReply reply;
        error_code ec;
        uint32_t status;
        std::map<std::string, std::string> headers;
        std::string body;
    } rows[] = {
        {"plain", {{"HTTP/1.1 200 OK\r\nA:b\r\nC: d\r\n\r\nbody\r\n"}}, {}, 200, {{"A", "b"}, {"C", " d"}}, "body\r\n"},
        {"no headers, empty body", {{"HTTP/1.1 204 No Content\r\n\r\n"}}, {}, 204, {}, ""},
        {"status not a number", {{"HTTP/1.1 2OO OK\r\n\r\nx"}}, {}, 0, {}, "x"},
        {"version 1.0", {{"HTTP/1.0 200 OK\r\n\r\nx"}}, kParseError, 0, {}, ""},
        {"garbage", {{"<html>hello</html>\r\n\r\n"}}, kParseError, 0, {}, ""},
        {"close before any byte", {{}}, boost::asio::error::eof, 0, {}, ""},
        {"close in the head", {{"HTTP/1.1 200 OK\r\nA: b\r\n"}}, boost::asio::error::eof, 200, {}, ""},
        {"slow drip", {{"HTTP/1.1 ", "500", " Err\r", "\nA", ":b\r\n", "\r", "\nbo", "dy"}, std::chrono::milliseconds(5)},
         {}, 500, {{"A", "b"}}, "body"},
        {"body at the cap", {{"HTTP/1.1 200 OK\r\n\r\n", big}}, {}, 200, {}, big},
        {"body over the cap", {{"HTTP/1.1 200 OK\r\n\r\n", big + "b"}}, kParseError, 200, {}, ""},
        {"head over the cap", {{"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n"}}, kParseError, 200, {}, ""},
    };
    ScriptedHttpServer server;
    HttpClient client;
    for (const auto& row : rows) {
        server.SetReply(row.reply);
        const Outcome o = Exchange(client, server.Port());
        EXPECT_EQ(o.calls, 1) << row.name;
        EXPECT_EQ(o.ec, row.ec) << row.name << ": " << o.ec.message();
        EXPECT_EQ(o.status, row.status) << row.name;
        EXPECT_EQ(o.headers, row.headers) << row.name;
        // When a row expects an error, the body is not compared.
        if (!row.ec) {
            EXPECT_EQ(o.body, row.body) << row.name;
        }
    }
    // The custom category names itself and maps codes it does not define to a generic message.
    EXPECT_EQ(kParseError.message(), "Server response cannot be parsed.");
    EXPECT_STREQ(kParseError.category().name(), "http_errors");
    EXPECT_EQ(error_code(2, http_errors::category()).message(), "Unknown error.");
}

TEST_F(HttpClientTest, AKeptOpenConnectionDelaysTheCallbackUntilCancel)
{
    ScriptedHttpServer server;
    // The reply has no length header, so its body can only end when the connection closes.
    // KeepOpen keeps it open.
    server.SetReply({{"HTTP/1.1 200 OK\r\n\r\npartial"}, {}, End::KeepOpen});
    HttpClient client;
    Waiter w;
    auto r = Plain(client, server.Port());
    r->SetCallback(w.Callback());
    r->Start();
    // Wait until the server has the request; the reply cannot end while the connection stays.
    ASSERT_TRUE(server.WaitForRequests());
    // The 50 ms grace gives a wrongly early callback the time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.Now().calls, 0);
    r->Cancel();
    const Outcome o = w.Wait();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, boost::asio::error::operation_aborted);
    // Cancel delivers operation_aborted and keeps the status that was already parsed.
    EXPECT_EQ(o.status, 200u);
}

TEST_F(HttpClientTest, CancelEndsOnceOnTheIoThreadAtEveryStage)
{
    ScriptedHttpServer server;
    server.SetReply({{}, {}, End::Hang});
    HttpClient client;

    // Before Start: the callback still comes, once, from the client's thread.
    Waiter before;
    // Cancel before Start: the callback still comes, and no connection is made.
    auto r1 = Plain(client, server.Port());
    r1->SetCallback(before.Callback());
    r1->Cancel();
    r1->Start();
    const Outcome o1 = before.Wait();
    EXPECT_EQ(o1.ec, boost::asio::error::operation_aborted);
    EXPECT_NE(o1.thread, std::this_thread::get_id());

    // In a read that never ends.
    Waiter hanging;
    auto r2 = Plain(client, server.Port());
    r2->SetCallback(hanging.Callback());
    r2->Start();
    ASSERT_TRUE(server.WaitForRequests());
    r2->Cancel();
    // A second Cancel must not cause a second callback.
    r2->Cancel();
    const Outcome o2 = hanging.Wait();
    EXPECT_EQ(o2.ec, boost::asio::error::operation_aborted);
    // Both requests complete on the same thread, which differs from the test thread.
    EXPECT_EQ(o2.thread, o1.thread);
    EXPECT_EQ(server.Accepted(), 1); // the request cancelled before Start never connected

    // Never more than one call per request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(before.Now().calls, 1);
    EXPECT_EQ(hanging.Now().calls, 1);
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsAHangingRequest)
{
    ScriptedHttpServer server;
    server.SetReply({{}, {}, End::Hang});
    Waiter w;
    HttpRequestBasePtr r;
    {
        HttpClient client;
        // Only the client is scoped here; the request pointer outlives it.
        r = Plain(client, server.Port());
        r->SetCallback(w.Callback());
        r->Start();
        ASSERT_TRUE(server.WaitForRequests());
    }
    // The destructor returned only after the callback.
    const Outcome o = w.Now();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, boost::asio::error::operation_aborted);
    r->Cancel(); // harmless on a finished request whose client is gone
}

TEST_F(HttpClientTest, StartWithoutCallbackOrTwiceIsRefused)
{
    zarv::test::LogRecorder log;
    ScriptedHttpServer server;
    server.SetReply({{"HTTP/1.1 200 OK\r\n\r\n"}});
    HttpClient client;
    auto r = Plain(client, server.Port());
    r->Start();
    // A Start refused for lacking a callback does not count as started, so the later Start goes
    // ahead.
    EXPECT_TRUE(log.Contains(zarv::log::error, "HTTP Request to: 127.0.0.1 refused: it has no completion callback"));

    Waiter w;
    r->SetCallback(w.Callback());
    r->Start();
    // The second Start on the same request is refused, and the first keeps running. The result is
    // one connection and one callback.
    r->Start();
    EXPECT_TRUE(log.Contains(zarv::log::error, "HTTP Request to: 127.0.0.1 refused: it was started before"));
    EXPECT_FALSE(w.Wait().ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.Now().calls, 1);
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(HttpClientTest, ACallbackThatThrowsIsLoggedAndTheClientGoesOn)
{
    zarv::test::LogRecorder log;
    ScriptedHttpServer server;
    server.SetReply({{"HTTP/1.1 200 OK\r\n\r\n"}});
    HttpClient client;
    std::atomic<int> calls{0};
    auto r = Plain(client, server.Port());
    // This callback throws on its only call. The client must log the throw and keep serving later
    // requests.
    r->SetCallback([&](const HttpRequestBase&, const HttpResponse&, const error_code&) {
        ++calls;
        throw std::runtime_error("receiver broke");
    });
    r->Start();
    // A second exchange on the same client still succeeds, which shows the thrown exception did
    // not stop the client.
    EXPECT_FALSE(Exchange(client, server.Port()).ec);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(log.Contains(zarv::log::error, "HTTP Request to: 127.0.0.1 callback failed: receiver broke"));
}

TEST_F(HttpClientTest, LineBreaksOrNulInAnyFieldAreRefusedWithNothingSent)
{
    zarv::test::LogRecorder log;
    ScriptedHttpServer server;
    server.SetReply({{"HTTP/1.1 200 OK\r\n\r\n"}});
    HttpClient client;
    // Each entry puts a CR, LF or NUL into one field: path, method, version, header value, header
    // name or host.
    const std::function<void(HttpRequestBase&)> taint[] = {
        [](HttpRequestBase& r) { r.path = "/\r\nX: injected"; },
        [](HttpRequestBase& r) { r.method = "GET\n"; },
        [](HttpRequestBase& r) { r.version = std::string("1.1\0", 4); },
        [](HttpRequestBase& r) { r.headers["X-Vexal-Cmd"] = "17; v=\"key\r\n\""; },
        [](HttpRequestBase& r) { r.headers["A\rB"] = "v"; },
        [](HttpRequestBase& r) { r.host = "127.0.0.1\r\nEvil: 1"; },
    };
    for (const auto& t : taint) {
        Waiter w;
        auto r = Plain(client, server.Port());
        t(*r);
        r->SetCallback(w.Callback());
        r->Start();
        // Each tainted request fails with invalid_argument through its callback.
        EXPECT_EQ(w.Wait().ec, boost::asio::error::invalid_argument);
    }
    // No connection is accepted for any of them, so the check happens before connecting.
    EXPECT_EQ(server.Accepted(), 0);
    EXPECT_TRUE(log.ContainsPrefix("HTTP Request to: "));
}

TEST_F(HttpClientTest, StartAndFinishAreLoggedWithSinceBootTimes)
{
    // The filter is switched back to false after the exchange so that later tests run with it off.
    zarv::log::SetLogFilter(true);
    zarv::test::LogRecorder log;
    ScriptedHttpServer server;
    server.SetReply({{"HTTP/1.1 200 OK\r\n\r\n"}});
    {
        HttpClient client;
        EXPECT_FALSE(Exchange(client, server.Port()).ec);
    }
    zarv::log::SetLogFilter(false);
    bool start = false, details = false;
    for (const auto& m : log.Messages()) {
        start |= m.rfind("HTTP Request to: 127.0.0.1 start at: ", 0) == 0 && m.find(" nanoseconds since boot") != std::string::npos;
        details |= m.rfind("HTTP Request Details: to 127.0.0.1 Started at: ", 0) == 0
            && m.find(" nanoseconds since boot Finished at: ") != std::string::npos
            && m.find(" seconds") == m.size() - 8;
    }
    EXPECT_TRUE(start);
    EXPECT_TRUE(details);
}

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\n\r\nsecure";

// A failed certificate check shows up as an SSL-category error whose message mentions the verify
// failure.
bool IsVerifyFailure(const error_code& ec)
{
    return ec.category() == boost::asio::error::get_ssl_category()
        && ec.message().find("certificate verify failed") != std::string::npos;
}

} // namespace

TEST_F(HttpClientTest, TrustComesFromTheRootsFolderAndNamesMustMatch)
{
    if (NoPki())
        GTEST_SKIP() << zarv::test::TestPki::Unavailable();
    ScriptedHttpServer right(pki_->ServerCert().string(), pki_->ServerKey().string());
    ScriptedHttpServer wrongName(pki_->WrongNameCert().string(), pki_->WrongNameKey().string());
    ScriptedHttpServer untrusted(pki_->UntrustedCert().string(), pki_->UntrustedKey().string());
    for (auto* s : {&right, &wrongName, &untrusted})
        s->SetReply({{kOk}});
    {
        // The CA is not in the roots folder yet.
        HttpClient client;
        // The right certificate still fails here, because the roots folder does not yet hold the
        // CA.
        EXPECT_TRUE(IsVerifyFailure(Get(client, "127.0.0.1", right.Port()).ec));
    }
    pki_->InstallCa(root.path());
    HttpClient client;
    struct Row {
        const char* name;
        const char* host;
        uint16_t port;
        bool ok;
    } rows[] = {
        {"name", "localhost", right.Port(), true},
        {"address literal against the IP entry", "127.0.0.1", right.Port(), true},
        {"wrong name", "localhost", wrongName.Port(), false},
        {"address literal not in the certificate", "127.0.0.1", wrongName.Port(), false},
        {"untrusted CA", "localhost", untrusted.Port(), false},
    };
    for (const auto& r : rows) {
        const Outcome o = Get(client, r.host, r.port);
        EXPECT_EQ(o.calls, 1) << r.name;
        if (r.ok) {
            EXPECT_FALSE(o.ec) << r.name << ": " << o.ec.message();
            EXPECT_EQ(o.body, "secure") << r.name;
        } else {
            EXPECT_TRUE(IsVerifyFailure(o.ec)) << r.name << ": " << o.ec.message();
        }
    }
}

TEST_F(HttpClientTest, EndOfStreamCountsOnlyAfterCloseNotify)
{
    if (NoPki())
        GTEST_SKIP() << zarv::test::TestPki::Unavailable();
    pki_->InstallCa(root.path());
    ScriptedHttpServer server(pki_->ServerCert().string(), pki_->ServerKey().string());
    HttpClient client;
    // With Close, the reply ends normally.
    server.SetReply({{kOk}, {}, End::Close});
    EXPECT_FALSE(Get(client, "127.0.0.1", server.Port()).ec);
    // With Truncate, the same reply ends in stream_truncated, and the parsed status of 200 is
    // still reported.
    server.SetReply({{kOk}, {}, End::Truncate});
    const Outcome o = Get(client, "127.0.0.1", server.Port());
    EXPECT_EQ(o.ec, boost::asio::ssl::error::stream_truncated) << o.ec.message();
    EXPECT_EQ(o.status, 200u);
}

TEST_F(HttpClientTest, PlainBytesAndAHandshakeThatNeverComes)
{
    if (NoPki())
        GTEST_SKIP() << zarv::test::TestPki::Unavailable();
    pki_->InstallCa(root.path());
    HttpClient client;
    ScriptedHttpServer plain;
    ScriptedReply http{{"HTTP/1.1 200 OK\r\n\r\n"}};
    // A plain server cannot read a TLS client's request, so it is told to reply without waiting
    // for one. The TLS client must then fail with a single callback.
    http.awaitRequest = false;
    plain.SetReply(http);
    const Outcome o = Get(client, "127.0.0.1", plain.Port());
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(o.ec);

    ScriptedHttpServer silent(pki_->ServerCert().string(), pki_->ServerKey().string());
    ScriptedReply never;
    // This server accepts but never performs the handshake, so the request stays pending until
    // Cancel aborts it.
    never.handshake = false;
    silent.SetReply(never);
    Waiter w;
    auto r = client.CreateRequest(true);
    r->host = "127.0.0.1";
    r->service = std::to_string(silent.Port());
    r->SetCallback(w.Callback());
    r->Start();
    ASSERT_TRUE(silent.WaitForAccepted());
    r->Cancel();
    const Outcome c = w.Wait();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.ec, boost::asio::error::operation_aborted);
}

// The client takes its root store in the constructor. A store whose Read fails leaves no trust
// anchors, so even the CA in the roots folder does not let the check pass.
TEST_F(HttpClientTest, WithoutAnyTrustAnchorNothingVerifies)
{
    if (NoPki())
        GTEST_SKIP() << zarv::test::TestPki::Unavailable();
    // A store that cannot be opened leaves the trust store empty.
    class Closed : public zarv::platform::IRootStore {
    public:
        bool Read(std::vector<zarv::platform::DerCertificate>&) override { return false; }
    };
    pki_->InstallCa(root.path());
    ScriptedHttpServer server(pki_->ServerCert().string(), pki_->ServerKey().string());
    server.SetReply({{kOk}});
    HttpClient client(std::make_shared<Closed>());
    EXPECT_TRUE(IsVerifyFailure(Get(client, "127.0.0.1", server.Port()).ec));
}
