// The agent's reach from its own network namespace to the zarv-cloud program in the cloud's:
// the connection check at the fixed test address, the external address over the cloud's DNS,
// the location key over HTTPS saved to config.ini on disk, and what faults of the cloud do.
// The agent side runs in a child process joined to the agent's namespaces; it reports what went
// wrong as text.
#include "platform/DnsQuery.h"
#include "platform/Machine.h"
#include "service/reach/HttpClient.h"
#include "service/reach/IPAddressChecker.h"
#include "service/reach/InternetAccessChecker.h"
#include "service/reach/LocationKeyOntainThread.h"

#include "support/TestFiles.h"
#include "support/CloudNet.h"
#include "support/LogRecorder.h"
#include "support/RecordingReceiver.h"
#include "support/ScratchRoot.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using zarv::test::CloudNet;

// kHostA and kHostB are both in the scenario's address list and each has a DNS listener; only
// kHostA also has HTTPS, and the server certificate names it.
const char kHostA[] = "198.51.100.10";
const char kHostB[] = "198.51.100.11";
const char kSilent[] = "198.51.100.12"; // routed to the cloud's namespace, held by nobody: dropped
// Time limit in milliseconds that InAgent passes on for each run of the agent side in its child
// process.
constexpr int kAgentMs = 120000;

// Builds the cloud's JSON scenario. `faults` goes in unchanged as a JSON array, so callers pass
// raw JSON such as "[]" or a list of fault objects.
std::string Scenario(const zarv::test::TestPki& pki, const std::vector<std::string>& hostAddresses,
                     const std::string& faults)
{
    std::string addresses;
    for (const auto& a : hostAddresses)
        addresses += (addresses.empty() ? "\"" : ", \"") + a + "\"";
    return std::string(R"({
      "listeners": [
        {"protocol": "http", "address": "192.0.2.80", "port": 80},
        {"protocol": "dns", "address": "198.51.100.10", "port": 53},
        {"protocol": "dns", "address": "198.51.100.11", "port": 53},
        {"protocol": "https", "address": "198.51.100.10", "port": 443}],
      "host": "zarv.example", "addresses": [)") + addresses + R"(],
      "locations": [{"address": "10.77.0.2", "key": "K-ROAM", "id": 77, "status": 200}],
      "faults": )" + faults + R"(,
      "tls": {"cert": ")" + pki.ServerCert().string() + R"(", "key": ")" + pki.ServerKey().string() +
           R"(", "wrongCert": ")" + pki.WrongNameCert().string() + R"(", "wrongKey": ")" +
           pki.WrongNameKey().string() + R"("}})";
}

// Each test calls Up first. The fixture owns the scratch root that holds the CA and config.ini,
// the test PKI and the two-namespace network, and all of them live for the whole test.
class ReachNamespaceTest : public ::testing::Test {
protected:
    void Up(const std::vector<std::string>& hostAddresses, const std::string& faults = "[]")
    {
        // A non-empty reason from either helper means that piece cannot run on this machine, and
        // the test is skipped with that reason.
        for (const std::string& why : {CloudNet::Unavailable(), zarv::test::TestPki::Unavailable()})
            if (!why.empty())
                GTEST_SKIP() << why;
        // The server certificate names both the host name and kHostA, so HTTPS to either one
        // verifies.
        pki_ = std::make_unique<zarv::test::TestPki>(std::vector<std::string>{"zarv.example", kHostA});
        // Installs the test CA under the scratch root, so certificates it signed can verify there.
        pki_->InstallCa(root_.path());
        // kSilent is not among the addresses given to CloudNet; as its own note says, what is sent
        // to it is dropped.
        net_ = std::make_unique<CloudNet>(Scenario(*pki_, hostAddresses, faults),
                                          std::vector<std::string>{"192.0.2.80", kHostA, kHostB}, kHostA);
        // An empty error means the namespaces and the cloud came up; any other text ends the test
        // here.
        ASSERT_EQ(net_->Error(), "");
    }

    // config.ini in the scratch root's product folder, as the service keeps it.
    std::filesystem::path ConfigPath() const
    {
        return root_.path() / "var/lib/Ostrel Cloud Zarv/config.ini";
    }
    void WriteConfig(const std::string& text) { zarv::test::WriteFileText(ConfigPath(), text); }

    size_t Logged(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& line : net_->CloudLog())
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // Runs `body` in the agent's namespaces; "OK" when it returned no complaint.
    std::string InAgent(const std::function<std::string()>& body)
    {
        // The int handed to the callback is not used here.
        const std::string report = net_->InAgent([&](int) { return body(); }, kAgentMs);
        // Any report that starts with "OK" becomes exactly "OK", so tests can compare it with
        // EXPECT_EQ. Any other report is returned whole as the failure text.
        return report.rfind("OK", 0) == 0 ? "OK" : report;
    }

    zarv::test::ScratchRoot root_;
    std::unique_ptr<zarv::test::TestPki> pki_;
    std::unique_ptr<CloudNet> net_;
};

// Runs one connection check; "" on success, else why not.
std::string ConnectionCheck(IInternetAccessChecker& checker, bool expected, const std::string& expectedError = "")
{
    // The callback may run on another thread. The promise carries its two values back, and the
    // future below bounds the wait at 60 s.
    std::promise<std::pair<bool, boost::system::error_code>> done;
    checker.Check([&](bool ok, const boost::system::error_code& ec) { done.set_value({ok, ec}); });
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return "no callback";
    const auto [ok, ec] = f.get();
    // With no expectedError, the message is compared with itself, so any error passes and only
    // `ok` is checked. With "Connection timed out", the message must match that text exactly.
    if (ok != expected || ec.message() != (expectedError.empty() ? ec.message() : expectedError))
        return "check gave " + std::to_string(ok) + " with \"" + ec.message() + "\"";
    return "";
}

// Runs one external IP check; "" when it found the agent's own address.
std::string ExternalAddressCheck(const std::string& serverUrl)
{
    std::string address, error;
    CIPAddressCheckerDns checker(serverUrl, zarv::platform::CreateDnsQuery());
    // address and error are read right after Check returns, so this relies on the callback having
    // run by then.
    checker.Check([&](const std::string& a, const std::string& e) {
        address = a;
        error = e;
    });
    return address == CloudNet::kAgentAddress ? std::string() : "address \"" + address + "\", error \"" + error + "\"";
}

// A started location key worker publishing to `receiver`, told the agent's address.
std::unique_ptr<CLocationKeyOntainThread> AskForTheAgentsKey(const CSettingsPtr& settings,
                                                             const std::shared_ptr<CChangeReceiver>& receiver,
                                                             std::chrono::milliseconds retryDelay)
{
    // The receiver is attached before Start and the address is given last, so a publication made
    // for that address has somewhere to go.
    auto observer = std::make_shared<CChangedObserver>();
    observer->Append(receiver);
    auto worker = std::make_unique<CLocationKeyOntainThread>(settings, retryDelay);
    worker->SetReceivers(observer);
    worker->Start();
    worker->OnExternalIpChanged(CloudNet::kAgentAddress);
    return worker;
}

// Counts the entries in /proc/self/fd, which are the process's open descriptors.
size_t OpenDescriptors()
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        n += e.path().filename() != "." ? 1 : 0;
    return n;
}

} // namespace

TEST_F(ReachNamespaceTest, ConnectionCheckReachesTheFixedTestAddress)
{
    Up({kHostA, kHostB});
    EXPECT_EQ(InAgent([&] {
        auto settings = std::make_shared<CSettings>(ConfigPath().wstring());
        CInternetAccessChecker checker(std::make_shared<HttpClient>(), settings);
        return ConnectionCheck(checker, true);
    }),
              "OK");
    // Exactly one connection from the agent's address reached the cloud, so the check made a
    // single attempt.
    EXPECT_EQ(Logged("connection 10.77.0.2:"), 1u);
}

TEST_F(ReachNamespaceTest, ExternalAddressIsTheAgentsOwn)
{
    Up({kHostA, kHostB});
    EXPECT_EQ(InAgent([] { return ExternalAddressCheck("https://zarv.example/"); }), "OK");
}

TEST_F(ReachNamespaceTest, AFirstHostAddressThatDropsQueriesLeavesTheNextToAnswer)
{
    // kSilent comes first, so the queries sent to it are dropped and only kHostB can answer.
    Up({kSilent, kHostB});
    EXPECT_EQ(InAgent([] { return ExternalAddressCheck("http://zarv.example/"); }), "OK");
    bool second = false;
    // second becomes true when any line starting with "dns " holds "-.-"; one such line is enough.
    for (const auto& line : net_->CloudLog())
        second |= line.rfind("dns ", 0) == 0 && line.find("-.-") != std::string::npos;
    EXPECT_TRUE(second);
}

TEST_F(ReachNamespaceTest, LocationKeyOverHttpsIsSavedToDiskAndPublished)
{
    Up({kHostA, kHostB});
    // Starts from an old key, so finding K-ROAM in the file afterwards shows it was rewritten
    // rather than already holding the new key.
    WriteConfig("[OSNServerInfoSection]\nLocationKey=K-OLD\nOSNServerUrl=https://zarv.example/\n");
    EXPECT_EQ(InAgent([&] {
        auto settings = std::make_shared<CSettings>(ConfigPath().wstring());
        if (!settings->Load(false))
            return std::string("config.ini does not load");
        auto receiver = std::make_shared<zarv::test::RecordingReceiver>();
        auto worker = AskForTheAgentsKey(settings, receiver, std::chrono::milliseconds(200));
        // The expected call lists key, status, id and host, here K-ROAM|200|77|zarv.example, taken
        // from the scenario's location entry and host name.
        const bool published = receiver->WaitFor(
            [](const std::vector<std::string>& calls) {
                for (const auto& c : calls)
                    if (c == "key K-ROAM|200|77|zarv.example")
                        return true;
                return false;
            },
            std::chrono::seconds(60));
        // The worker is stopped and joined before the lambda returns, so it ends inside the child
        // process and cannot write config.ini after this point.
        worker->Stop();
        worker->Join();
        if (!published) {
            std::string calls;
            for (const auto& c : receiver->Calls())
                calls += c + "; ";
            return "not published: " + calls;
        }
        return std::string();
    }),
              "OK");
    // Read back from disk by a fresh object, as the service would after a restart.
    auto onDisk = std::make_shared<CSettings>(ConfigPath().wstring());
    // A fresh CSettings reads the file the child wrote: the key is the new one and the server URL
    // is kept.
    ASSERT_TRUE(onDisk->Load(false));
    EXPECT_EQ(onDisk->GetLocationKey(), "K-ROAM");
    EXPECT_EQ(onDisk->GetServerUrl(), "https://zarv.example/");
}

TEST_F(ReachNamespaceTest, AWrongCertificateIsRetriedWithNothingSaved)
{
    Up({kHostA, kHostB}, R"([{"fault": "wrong-certificate"}])");
    const std::string config = "[OSNServerInfoSection]\nLocationKey=K-OLD\nOSNServerUrl=https://zarv.example/\n";
    WriteConfig(config);
    EXPECT_EQ(InAgent([&] {
        auto settings = std::make_shared<CSettings>(ConfigPath().wstring());
        settings->Load(false);
        zarv::test::LogRecorder log;
        auto receiver = std::make_shared<zarv::test::RecordingReceiver>();
        auto worker = AskForTheAgentsKey(settings, receiver, std::chrono::milliseconds(100));
        // Three refused handshakes: retried each time, never usable.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Messages returns every message so far, so failures is counted again from zero on each
        // pass. The loop ends at three failures or at the 60 s deadline.
        size_t failures = 0;
        while (std::chrono::steady_clock::now() < deadline && failures < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            failures = 0;
            for (const auto& m : log.Messages())
                failures += m.rfind("Location Key Request failed! Error code = ", 0) == 0 ? 1 : 0;
        }
        worker->Stop();
        worker->Join();
        if (failures < 3)
            return "only " + std::to_string(failures) + " failed exchanges";
        // The only publication allowed is "key |0||", which carries an empty key, status zero, an
        // empty id and an empty host.
        for (const auto& c : receiver->Calls())
            if (c != "key |0||")
                return "published " + c;
        return std::string();
    }),
              "OK");
    // config.ini is byte for byte what was written, so K-OLD was never replaced.
    EXPECT_EQ(zarv::test::ReadFileText(ConfigPath()), config);
    // At least three TLS handshakes came from the agent, and no location request got past them.
    EXPECT_GE(Logged("tls 10.77.0.2:"), 3u);
    EXPECT_EQ(Logged("location "), 0u);
}

TEST_F(ReachNamespaceTest, ChecksAgainstAHangingTestAddressLeaveNoDescriptorBehind)
{
    Up({kHostA, kHostB}, R"([{"exchange": "connection", "fault": "hang"}])");
    EXPECT_EQ(InAgent([&] {
        auto settings = std::make_shared<CSettings>(ConfigPath().wstring());
        // A probe timeout of 1 makes each check against the hanging address end with "Connection
        // timed out".
        settings->SetInternetProbeTimeout(1);
        auto client = std::make_shared<HttpClient>();
        CInternetAccessChecker checker(client, settings);
        // The first check also sets up the client's own descriptors (event queue, timers).
        const std::string first = ConnectionCheck(checker, false, "Connection timed out");
        if (!first.empty())
            return first;
        const size_t before = OpenDescriptors();
        // As the probe does: checks in quick succession, several outstanding at once.
        std::vector<std::future<std::string>> checks;
        for (int i = 0; i < 4; ++i) {
            // The lambda captures checker by reference. If a later check makes this body return
            // early, the remaining std::async futures still block in their destructors until their
            // tasks end, so checker outlives every task.
            checks.push_back(std::async(std::launch::async, [&] { return ConnectionCheck(checker, false, "Connection timed out"); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        for (auto& c : checks) {
            const std::string problem = c.get();
            if (!problem.empty())
                return problem;
        }
        const size_t after = OpenDescriptors();
        return after == before ? std::string()
                               : "descriptors " + std::to_string(before) + " before, " + std::to_string(after) + " after";
    }),
              "OK");
    // One connection for the first check plus one for each of the four later checks gives five.
    EXPECT_EQ(Logged("connection 10.77.0.2:"), 5u);
}

TEST_F(ReachNamespaceTest, CancelDuringANameLookupEndsTheRequestOnce)
{
    Up({kHostA, kHostB}, R"([{"exchange": "dns", "fault": "drop"}])");
    EXPECT_EQ(InAgent([&] {
        // `calls` counts every callback, but only the first one sets the promise, because a second
        // set_value would throw.
        std::promise<boost::system::error_code> done;
        int calls = 0;
        {
            // The inner block destroys the client before `calls` is read, so a callback delivered
            // while the client winds down is still counted.
            HttpClient client;
            auto r = client.CreateRequest(false);
            r->host = "zarv.example"; // its lookup goes to the cloud's resolver, which drops it
            r->path = "/";
            r->SetCallback([&](const HttpRequestBase&, const HttpResponse&, const boost::system::error_code& ec) {
                if (++calls == 1)
                    done.set_value(ec);
            });
            r->Start();
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the lookup is under way
            r->Cancel();
            auto f = done.get_future();
            if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                return std::string("no callback");
            const auto ec = f.get();
            // A cancel during the lookup must end with operation_aborted, not with a lookup error.
            if (ec != boost::asio::error::operation_aborted)
                return "ended with \"" + ec.message() + "\"";
        } // the client waits for the dropped lookup to give up; its result goes nowhere
        return calls == 1 ? std::string() : std::to_string(calls) + " callbacks";
    }),
              "OK");
    // At least one query from the agent reached the cloud's resolver, so the cancel met a lookup
    // that was under way.
    EXPECT_GE(Logged("dns 10.77.0.2:"), 1u);
}
