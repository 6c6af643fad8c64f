/*
 * Covers the location-key path at three levels. There are the pure functions that turn a reply
 * body into a CLocationKey and build the X-Vexal-Cmd value, and CLocationKeyObtain doing one
 * exchange. There is also the CLocationKeyOntainThread worker, which retrieves on address changes,
 * retries, saves new keys to config.ini and publishes to its receivers. Worker tests write
 * config.ini through WriteConfig, start a worker with a 20 ms retry interval through MakeWorker,
 * trigger it with OnExternalIpChanged and wait on KeyRecorder for the published key. Stop followed
 * by Join ends a worker before the file is inspected.
 */
#include "service/reach/LocationKeyObtain.h"
#include "service/reach/LocationKeyOntainThread.h"
#include "testbed/ZarvCloud.h"

#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestPki.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using zarv::test::ScriptedHttpServer;
using zarv::test::ScriptedReply;
using End = ScriptedReply::End;

namespace {

// Notes every location key it is told, with its own waiting.
class KeyRecorder : public CChangeReceiver {
public:
    void OnAdaptersChanged(const AdapterMap&, const AdapterMap&) override {}
    void OnExternalIpChanged(const std::string&) override {}
    void OnConnectionChanged(bool) override {}
    // A null key is recorded as a default CLocationKey, the empty record the tests compare
    // against; the notify wakes any WaitFor.
    void OnLocationKeyChanged(const CLocationKeyPtr& key) override
    {
        std::lock_guard<std::mutex> g(m);
        keys.push_back(key ? *key : CLocationKey{});
        cv.notify_all();
    }
    void OnWlanNotification(const WlanNotification&) override {}
    void OnSettingsChanged(const CSettingsPtr&) override {}
    void OnSessionEvent(uint32_t, const std::optional<uint32_t>&) override {}

    // Waits until a told key satisfies `pred`; a safety net, not a timing assertion.
    bool WaitFor(const std::function<bool(const CLocationKey&)>& pred)
    {
        std::unique_lock<std::mutex> l(m);
        // The predicate scans every key noted so far, not just the latest, so a key published
        // before the wait began still counts.
        return cv.wait_for(l, std::chrono::seconds(30), [&] {
            for (const auto& k : keys)
                if (pred(k))
                    return true;
            return false;
        });
    }
    // Returns a copy taken under the lock, so a test can read it while the worker keeps
    // publishing.
    std::vector<CLocationKey> Keys()
    {
        std::lock_guard<std::mutex> g(m);
        return keys;
    }

private:
    std::mutex m; // guards keys
    std::condition_variable cv;
    std::vector<CLocationKey> keys;
};

// Reply text with the application/vexal content type and no length header.
std::string Reply(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/vexal\r\n\r\n" + body;
}

// Matches only a record whose text equals key and whose IsValid holds, so a key from an unusable
// reply does not end a wait.
bool HasKey(const CLocationKey& k, const std::string& key)
{
    return k.key == key && k.IsValid();
}

class LocationKeyObtainTest : public ::testing::Test {
protected:
    // Every test starts from key K1, no bypass range and the fixture server's URL.
    void SetUp() override { WriteConfig("K1", ""); }

    // An empty url means the fixture server at its port. The shared settings are then reloaded
    // from the file, so the next worker sees the new values.
    void WriteConfig(const std::string& key, const std::string& bypass, const std::string& url = "")
    {
        zarv::test::WriteFileText(configPath, "[OSNServerInfoSection]\nLocationKey=" + key + "\nOSNServerUrl="
                                              + (url.empty() ? "http://127.0.0.1:" + std::to_string(server.Port()) + "/" : url)
                                              + "\n[BypassIPs]\nIPList=" + bypass + "\n");
        ASSERT_TRUE(settings->Load(false));
    }

    // The worker gets a 20 ms interval and the given exchange limit, and publishes to recorder
    // through a CChangedObserver. recorder is read when this is called, so a test that swaps
    // recorder must do so first.
    std::shared_ptr<CLocationKeyOntainThread> MakeWorker(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto w = std::make_shared<CLocationKeyOntainThread>(settings, std::chrono::milliseconds(20), limit);
        auto observer = std::make_shared<CChangedObserver>();
        observer->Append(recorder);
        w->SetReceivers(observer);
        w->Start();
        return w;
    }

    // Reads config.ini through a new settings object so the check sees what reached the disk, not
    // the worker's settings in memory.
    std::string SavedKey()
    {
        auto fresh = std::make_shared<CSettings>(configPath.wstring());
        fresh->Load(false);
        return fresh->GetLocationKey();
    }

    ScriptedHttpServer server;
    zarv::test::TempDir dir;
    // Members initialize in declaration order: configPath needs dir, and settings needs
    // configPath.
    std::filesystem::path configPath = dir / "config.ini";
    CSettingsPtr settings = std::make_shared<CSettings>(configPath.wstring());
    std::shared_ptr<KeyRecorder> recorder = std::make_shared<KeyRecorder>();
};

} // namespace

// LocationKeyFromReply takes the first line as key and the fifth as detail, splitting at LF only.
// For example, "K2\nname\nx\ny\n42" gives key K2 and detail 42, and fewer than five lines give no
// detail. An empty first line gives an empty key without refusal. A first line holding CR, a
// quote, a space, a tab or NUL is refused and leaves the key empty. Status is copied as given;
// with 500 the key stays but the detail is dropped.
TEST_F(LocationKeyObtainTest, ReplyBodyToKeyTable)
{
    struct Row {
        std::string body;
        int status;
        std::string key;
        std::string detail;
        bool refused;
    } rows[] = {
        {"K2\nname\nx\ny\n42\n", 200, "K2", "42", false},
        {"K2\nname\nx\ny\n42", 202, "K2", "42", false},
        {"K2\n", 200, "K2", "", false}, // fewer than five lines: no detail
        {"K2", 200, "K2", "", false},
        {"", 200, "", "", false},
        {"\nname\nx\ny\n42\n", 200, "", "", false},
        {"K2\r\nname\r\nx\r\ny\r\n42\r\n", 200, "", "", true},
        {"K\"2\n", 200, "", "", true},
        {" K2\n", 202, "", "", true},
        {"K2 \n", 200, "", "", true},
        {"K\t2\n", 200, "", "", true},
        {std::string("K\0002\n", 4), 200, "", "", true},
        {"Not found\n\n\n\n7\n", 404, "Not found", "", false}, // kept as is; never usable
        {"K2\nname\nx\ny\n42\n", 500, "K2", "", false},
    };
    for (const auto& r : rows) {
        std::string refusal;
        // The server name is copied into the record as passed.
        const CLocationKey k = LocationKeyFromReply(r.body, r.status, "zarv.example", refusal);
        EXPECT_EQ(k.key, r.key) << r.body;
        EXPECT_EQ(k.detail, r.detail) << r.body;
        EXPECT_EQ(k.statusCode, r.status) << r.body;
        EXPECT_EQ(k.server, "zarv.example");
        EXPECT_EQ(!refusal.empty(), r.refused) << r.body;
    }
}

TEST_F(LocationKeyObtainTest, RequestCarriesKeyAndAddressAsHexDigits)
{
    EXPECT_EQ(VexalCommand("K1", "10.0.0.5"), "17; v=\"K10A000005\"");
    EXPECT_EQ(VexalCommand("", "192.168.1.20"), "17; v=\"C0A80114\"");

    server.SetReply({{Reply("200 OK", "K1\n")}});
    auto client = std::make_shared<HttpClient>();
    auto obtain = CLocationKeyObtain::Create(client, "HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/ignored/path",
                                             std::chrono::seconds(10));
    ASSERT_TRUE(obtain);
    const auto key = obtain->Retrieve("10.0.0.5", "K1");
    EXPECT_EQ(key->key, "K1");
    EXPECT_EQ(key->statusCode, 200);
    EXPECT_EQ(key->server, "127.0.0.1");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], "GET / HTTP/1.1\r\nAccept: application/vexal\r\nCache-Control: no-store\r\n"
                                    "Connection: keep-alive\r\nPragma: no-cache\r\nProxy-Connection: keep-alive\r\n"
                                    "User-Agent: pec\r\nX-Vexal-Cmd: 17; v=\"K10A000005\"\r\nHost: 127.0.0.1\r\n\r\n");
}

// Create returns null for an empty URL, an unclosed bracket, a non-HTTP scheme, a bare host and a
// URL with no host; only the ftp case has its warning text checked.
TEST_F(LocationKeyObtainTest, UnusableUrlsMakeNoExchange)
{
    zarv::test::LogRecorder log;
    auto client = std::make_shared<HttpClient>();
    for (const char* url : {"", "http://[::1", "ftp://127.0.0.1/", "127.0.0.1", "http:///"})
        EXPECT_FALSE(CLocationKeyObtain::Create(client, url, std::chrono::seconds(1))) << url;
    EXPECT_TRUE(log.Contains(zarv::log::warning, "Location server URL names no host or an unknown scheme: ftp://127.0.0.1/"));

    // The worker logs the parser's text and neither asks nor retries until the next trigger.
    WriteConfig("K1", "", "http://[::1");
    auto worker = MakeWorker();
    worker->OnExternalIpChanged("10.0.0.5");
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return k.key.empty(); }));
    // Leaves five 20 ms retry intervals for a retry to show up; the server must still have had no
    // connection, and only one record may be published.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Accepted(), 0);
    EXPECT_EQ(recorder->Keys().size(), 1u);
    // Parses the same URL here to get the exact Poco message the worker is expected to have
    // logged.
    std::string parserText;
    try {
        Poco::URI uri("http://[::1");
    } catch (const Poco::Exception& e) {
        parserText = e.displayText();
    }
    EXPECT_TRUE(log.Contains(zarv::log::info, parserText));
}

// Each row serves all but the last reply to successive exchanges and repeats the last one, then
// checks what was published, what was saved and how many connections were needed. A key equal to
// the configured K1 is published but not written back. A new key is saved. An empty first line, a
// 500 and a CRLF key are retried. A 404 is published once and is neither retried nor saved.
TEST_F(LocationKeyObtainTest, RepliesArePublishedSavedOrRetried)
{
    struct Row {
        const char* name;
        std::vector<std::string> replies; // one per exchange, the last repeated
        std::string published;            // the usable key finally published; empty: 404 published
        std::string saved;                // the key config.ini holds afterwards; empty: file not written
        int minRequests;
    } rows[] = {
        {"200 same key", {Reply("200 OK", "K1\na\nb\nc\n7\n")}, "K1", "", 1},
        {"200 new key", {Reply("200 OK", "K2\na\nb\nc\n7\n")}, "K2", "K2", 1},
        {"202 new key", {Reply("202 Accepted", "K3\n")}, "K3", "K3", 1},
        {"empty first line, then a key", {Reply("200 OK", "\nx\n"), Reply("200 OK", "K4\n")}, "K4", "K4", 2},
        {"500 until 200", {Reply("500 Oops", "K9\n"), Reply("500 Oops", "K9\n"), Reply("200 OK", "K5\n")}, "K5", "K5", 3},
        {"CRLF reply, then LF", {Reply("200 OK", "K6\r\n"), Reply("200 OK", "K6\n")}, "K6", "K6", 2},
        {"404", {Reply("404 Not Found", "")}, "", "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh server per row, so Accepted counts only this row's exchanges.
        ScriptedHttpServer cloud;
        std::vector<ScriptedReply> queue;
        // i + 1 < size stops before the last reply, and for a single-reply row the queue stays
        // empty.
        for (size_t i = 0; i + 1 < row.replies.size(); ++i)
            queue.push_back({{row.replies[i]}});
        cloud.QueueReplies(queue);
        cloud.SetReply({{row.replies.back()}});
        WriteConfig("K1", "", "http://127.0.0.1:" + std::to_string(cloud.Port()) + "/");
        // The file text right after WriteConfig, to show that an unsaved row leaves config.ini
        // unchanged byte for byte.
        const std::string written = zarv::test::ReadFileText(configPath);
        // Swapped before MakeWorker, so each row's worker publishes to its own recorder.
        recorder = std::make_shared<KeyRecorder>();
        auto worker = MakeWorker();
        worker->OnExternalIpChanged("10.0.0.5");
        if (row.published.empty()) {
            ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return k.statusCode == 404; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a retry would come after 20 ms
            EXPECT_EQ(cloud.Accepted(), 1);
            EXPECT_EQ(worker->GetLocationKey()->statusCode, 404);
        } else {
            ASSERT_TRUE(recorder->WaitFor([&](const CLocationKey& k) { return HasKey(k, row.published); }));
            EXPECT_EQ(*worker->GetLocationKey(), recorder->Keys().back());
            EXPECT_EQ(cloud.Accepted(), row.minRequests);
        }
        // Stopped and joined before config.ini is read, so no save can still be under way.
        worker->Stop();
        worker->Join();
        if (row.saved.empty()) {
            EXPECT_EQ(zarv::test::ReadFileText(configPath), written);
        } else {
            EXPECT_EQ(SavedKey(), row.saved);
        }
        // Published: the empty record before each exchange while none was usable, then the result.
        const auto keys = recorder->Keys();
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(keys.front(), CLocationKey{});
        // No published key may keep the CR of the CRLF row's reply.
        for (const auto& k : keys)
            EXPECT_TRUE(k.key.find('\r') == std::string::npos);
    }
}

// The read-only directory makes writing config.ini fail, yet K7 is still published. EXPECT rather
// than ASSERT lets the test reach the permission restore even if no key comes.
TEST_F(LocationKeyObtainTest, AFailedSaveStillPublishes)
{
    server.SetReply({{Reply("200 OK", "K7\n")}});
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto worker = MakeWorker();
    worker->OnExternalIpChanged("10.0.0.5");
    EXPECT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return HasKey(k, "K7"); }));
    worker->Stop();
    worker->Join();
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
}

TEST_F(LocationKeyObtainTest, BypassedAddressIsNeverSent)
{
    WriteConfig("K1", "192.168.1.10-192.168.1.20");
    server.SetReply({{Reply("200 OK", "K2\n")}});
    auto worker = MakeWorker();
    worker->OnExternalIpChanged("192.168.1.15");
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return k == CLocationKey{}; }));
    worker->OnExternalIpChanged("192.168.1.21");
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return HasKey(k, "K2"); }));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("X-Vexal-Cmd: 17; v=\"K1C0A80115\"\r\n"), std::string::npos);
}

// After K1 is published, losing the address adds exactly one empty record. The repeated loss and
// StartRetrievingWithPreviousIp then neither publish nor connect.
TEST_F(LocationKeyObtainTest, LosingTheAddressPublishesTheEmptyRecordOnce)
{
    server.SetReply({{Reply("200 OK", "K1\n")}});
    auto worker = MakeWorker();
    worker->OnExternalIpChanged("10.0.0.5");
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return HasKey(k, "K1"); }));
    const size_t before = recorder->Keys().size();
    worker->OnExternalIpChanged("");
    worker->OnExternalIpChanged("");
    worker->StartRetrievingWithPreviousIp();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto keys = recorder->Keys();
    ASSERT_EQ(keys.size(), before + 1);
    EXPECT_EQ(keys.back(), CLocationKey{});
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(LocationKeyObtainTest, AHangingExchangeIsATransportFailureAndRetried)
{
    zarv::test::LogRecorder log;
    // The first connection gets a hang with no reply. The second gets K1 on a connection kept
    // open, so both end at the 200 ms limit. Every later connection gets K2.
    server.QueueReplies({{{}, {}, End::Hang}, {{Reply("200 OK", "K1\n")}, {}, End::KeepOpen}});
    server.SetReply({{Reply("200 OK", "K2\n")}});
    auto worker = MakeWorker(std::chrono::milliseconds(200));
    worker->OnExternalIpChanged("10.0.0.5");
    // The kept-open reply ends only by the limit too; the third exchange succeeds.
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return HasKey(k, "K2"); }));
    EXPECT_EQ(server.Accepted(), 3);
    // The timeout is logged as a warning with its code and text, and an info line saying the
    // previous location is valid follows.
    EXPECT_TRUE(log.Contains(zarv::log::warning,
                             "Location Key Request failed! Error code = 110. Error message = Connection timed out"));
    EXPECT_TRUE(log.Contains(zarv::log::info, "previous location is valid"));
}

TEST_F(LocationKeyObtainTest, StopDuringAHangReturnsAndPublishesNothingMore)
{
    server.SetReply({{}, {}, End::Hang});
    auto worker = MakeWorker();
    worker->OnExternalIpChanged("10.0.0.5");
    ASSERT_TRUE(server.WaitForRequests());
    // Counted after the request arrived, so anything published after Stop would show.
    const size_t before = recorder->Keys().size();
    worker->Stop();
    worker->Join();
    worker->OnExternalIpChanged("10.0.0.6");
    worker->StartRetrievingWithPreviousIp();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder->Keys().size(), before);
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(LocationKeyObtainTest, ANewAddressDuringAHangIsRetrievedNext)
{
    server.QueueReplies({{{}, {}, End::Hang}});
    server.SetReply({{Reply("200 OK", "K8\n")}});
    auto worker = MakeWorker(std::chrono::milliseconds(300));
    worker->OnExternalIpChanged("10.0.0.5");
    ASSERT_TRUE(server.WaitForRequests());
    worker->OnExternalIpChanged("10.0.0.6"); // waits for the hanging retrieval to give up
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return HasKey(k, "K8"); }));
    const auto requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].find("v=\"K10A000006\""), std::string::npos);
}

TEST_F(LocationKeyObtainTest, KnownAndUnknownAddressesAgainstZarvCloud)
{
    zarv::testbed::ZarvScenario scenario;
    scenario.listeners.push_back({});
    scenario.locations = {{"10.0.0.5", "K-OFFICE", 4711, 200}};
    zarv::testbed::CZarvCloud cloud(scenario);
    cloud.Start();
    // A URL without the trailing slash is accepted too.
    WriteConfig("K1", "", "http://127.0.0.1:" + std::to_string(cloud.Port(0)));
    auto worker = MakeWorker();
    worker->OnExternalIpChanged("10.0.0.5");
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return HasKey(k, "K-OFFICE"); }));
    EXPECT_EQ(recorder->Keys().back().detail, "4711");
    EXPECT_EQ(SavedKey(), "K-OFFICE");

    worker->OnExternalIpChanged("10.0.0.9");
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return k.statusCode == 404; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cloud.Exchanges(zarv::testbed::ZarvExchange::Location), 2u);
    EXPECT_EQ(SavedKey(), "K-OFFICE");
}

// Request 1 gets a certificate for the wrong name and request 2 a handshake that never completes.
// The worker retries through both and takes the third reply: K-TLS, detail 99, status 202.
TEST_F(LocationKeyObtainTest, OverHttpsAWrongCertificateAndASilentHandshakeAreRetried)
{
    // Skips with the reported reason when the test PKI cannot be set up.
    if (!zarv::test::TestPki::Unavailable().empty())
        GTEST_SKIP() << zarv::test::TestPki::Unavailable();
    zarv::test::ScratchRoot root;
    zarv::test::TestPki pki({"127.0.0.1"});
    pki.InstallCa(root.path());
    zarv::testbed::ZarvScenario scenario;
    zarv::testbed::ZarvListener tls;
    tls.protocol = zarv::testbed::ZarvListener::Protocol::Https;
    scenario.listeners.push_back(tls);
    scenario.locations = {{"10.0.0.5", "K-TLS", 99, 202}};
    scenario.certFile = pki.ServerCert().string();
    scenario.keyFile = pki.ServerKey().string();
    scenario.wrongCertFile = pki.WrongNameCert().string();
    scenario.wrongKeyFile = pki.WrongNameKey().string();
    zarv::testbed::ZarvFault wrong;
    wrong.kind = zarv::testbed::ZarvFault::Kind::WrongCertificate;
    wrong.request = 1;
    zarv::testbed::ZarvFault silent;
    silent.kind = zarv::testbed::ZarvFault::Kind::HangHandshake;
    silent.request = 2;
    scenario.faults = {wrong, silent};
    zarv::testbed::CZarvCloud cloud(scenario);
    cloud.Start();
    WriteConfig("K1", "", "https://127.0.0.1:" + std::to_string(cloud.Port(0)) + "/");

    zarv::test::LogRecorder log;
    auto worker = MakeWorker(std::chrono::milliseconds(300));
    worker->OnExternalIpChanged("10.0.0.5");
    ASSERT_TRUE(recorder->WaitFor([](const CLocationKey& k) { return HasKey(k, "K-TLS"); }));
    // The certificate failure's code is not fixed here, only the common log prefix.
    EXPECT_TRUE(log.ContainsPrefix("Location Key Request failed! Error code = "));
    // The handshake that never came ended at the exchange limit.
    EXPECT_TRUE(log.Contains(zarv::log::warning,
                             "Location Key Request failed! Error code = 110. Error message = Connection timed out"));
    EXPECT_TRUE(log.Contains(zarv::log::info, "previous location is valid"));
    EXPECT_EQ(recorder->Keys().back().detail, "99");
    EXPECT_EQ(SavedKey(), "K-TLS");
    // The failed handshakes published nothing but the empty record.
    for (const auto& k : recorder->Keys())
        EXPECT_TRUE(k.key.empty() || k.key == "K-TLS");
}
