// Registration against zarv-cloud on loopback over TLS, its CA among the machine's roots.
#include "service/provision/RegisterUser.h"
#include "service/provision/ZARVUserCreator.h"
#include "service/reach/TrustStore.h"
#include "testbed/ZarvCloud.h"

#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <thread>

using namespace zarv::testbed;

namespace {

// Each test gets a fresh scratch root with the test CA installed and a loopback cloud with one
// HTTPS listener, one location and two accounts. It also gets a curl exchange whose trust store is
// built over the machine's root store.
class RegisterUserCloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP inside SetUp also skips the test body.
        if (!zarv::test::TestPki::Unavailable().empty())
            GTEST_SKIP() << zarv::test::TestPki::Unavailable();
        root = std::make_unique<zarv::test::ScratchRoot>();
        // The server certificate names localhost, the host Register connects to.
        pki = std::make_unique<zarv::test::TestPki>(std::vector<std::string>{"localhost"});
        pki->InstallCa(root->path());
        // A default listener set to HTTPS; since it is the only listener, Port(0) reports its
        // port.
        ZarvListener tls;
        tls.protocol = ZarvListener::Protocol::Https;
        scenario.listeners.push_back(tls);
        // Location key K1 with id 7 and status 200; Register always sends K1.
        scenario.locations = {{"10.0.0.5", "K1", 7, 200}};
        // Each account maps a UPN to a name and an id. The second account puts a quote and a
        // backslash in both, to test escaping.
        scenario.accounts = {{"alice@corp", "alice", 1234}, {"q\"uo\\te@corp", "q\"uo\\te", 77}};
        scenario.certFile = pki->ServerCert().string();
        scenario.keyFile = pki->ServerKey().string();
        scenario.wrongCertFile = pki->WrongNameCert().string();
        scenario.wrongKeyFile = pki->WrongNameKey().string();
        // Extra certificate pairs the cloud serves under the WrongCertificate and UnknownCa
        // faults.
        scenario.unknownCaCertFile = pki->UntrustedCert().string();
        scenario.unknownCaKeyFile = pki->UntrustedKey().string();
        cloud = std::make_unique<CZarvCloud>(scenario);
        cloud->Start();
        // The trust store is built over the machine's root store, the place the file's opening
        // note puts the test CA.
        exchange = std::make_unique<CCurlRegistrationExchange>(
            std::make_shared<CTrustStore>(zarv::platform::MachineRootStore()));
    }

    RegistrationResult Register(const std::string& upn, const std::string& name, bool verify = true)
    {
        // Every test registers against localhost on the cloud's port with key K1. `stop` is the
        // flag a test sets to end an exchange early.
        return RegisterUser("localhost", cloud->Port(0), "K1", upn, name, verify, *exchange, stop);
    }

    // The URL that the exchange's log messages name, used to build the expected log prefixes.
    std::string Url() const { return "https://localhost:" + std::to_string(cloud->Port(0)) + "/api/zarv"; }

    // The cloud's log line holding `text`, waited for a while (lines of a connection may come
    // after the client is done); empty when none came.
    std::string AwaitLogLine(const std::string& text) const
    {
        // Up to 1000 rounds of 10 ms, about 10 s in all.
        for (int i = 0; i < 1000; ++i) {
            for (const auto& line : cloud->LogLines())
                if (line.find(text) != std::string::npos)
                    return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }

    std::unique_ptr<zarv::test::ScratchRoot> root;
    std::unique_ptr<zarv::test::TestPki> pki;
    ZarvScenario scenario;
    std::unique_ptr<CZarvCloud> cloud;
    std::unique_ptr<CCurlRegistrationExchange> exchange;
    std::atomic<bool> stop{false};
};

} // namespace

TEST_F(RegisterUserCloudTest, KnownAccountIsRegisteredWithTheRequestAsWritten)
{
    const RegistrationResult r = Register("alice@corp", "alice");
    EXPECT_TRUE(r.ok) << r.errorDetails;
    EXPECT_EQ(r.id, "1234");
    EXPECT_EQ(r.name, "alice");
    const auto lines = cloud->LogLines();
    ASSERT_FALSE(lines.empty());
    // The last log line holds the head of the request.
    const std::string& head = lines.back();
    size_t at = head.find("POST /api/zarv HTTP/1.1");
    ASSERT_NE(at, std::string::npos) << head;
    for (const char* h : {"Host:localhost", "User-Agent:brk_rpc_api", "Content-Type:application/json-rpc",
                          "Cache-Control:no-store, no-cache", "Pragma:no-cache", "Date:",
                          "Accept:application/json-rpc", "Connection:keep-alive", "Content-Length:"}) {
        // Each search starts from the previous match, so the headers must appear in this order and
        // not merely somewhere in the line.
        const size_t next = head.find(h, at);
        ASSERT_NE(next, std::string::npos) << h << " in order in " << head;
        at = next;
    }
}

TEST_F(RegisterUserCloudTest, RequestArrivesByteForByte)
{
    ASSERT_TRUE(Register("alice@corp", "alice").ok);
    const auto raw = cloud->RawRequests();
    ASSERT_EQ(raw.size(), 1u);
    const std::string& request = raw[0];
    const size_t end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string body = request.substr(end + 4);
    // The request id is the one random piece: take it from the body, then compare it all.
    const size_t idAt = body.find(",{\"");
    ASSERT_NE(idAt, std::string::npos);
    const std::string id = body.substr(idAt + 3, 36);
    EXPECT_EQ(body, RegistrationBody("K1", id, "alice@corp", "alice"));
    // The id may contain only digits, upper-case A to F and dashes.
    for (char c : id)
        EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
    const size_t dateAt = request.find("\r\nDate:");
    ASSERT_NE(dateAt, std::string::npos);
    // Skips the 7 characters of "\r\nDate:" and takes the next 24; the checks below want spaces at
    // positions 3 and 7.
    const std::string date = request.substr(dateAt + 7, 24);
    const std::string expected = "POST /api/zarv HTTP/1.1\r\nHost:localhost\r\nUser-Agent:brk_rpc_api\r\n"
                                 "Content-Type:application/json-rpc\r\nCache-Control:no-store, no-cache\r\n"
                                 "Pragma:no-cache\r\nDate:" + date + "\r\nAccept:application/json-rpc\r\n"
                                 "Connection:keep-alive\r\nContent-Length:" + std::to_string(body.size()) +
                                 "\r\n\r\n";
    // Every byte of the head is fixed except the date, and Content-Length must equal the size of
    // the body actually received.
    EXPECT_EQ(request.substr(0, end + 4), expected);
    EXPECT_EQ(date.size(), 24u);
    EXPECT_EQ(date[3], ' ');
    EXPECT_EQ(date[7], ' ');
}

TEST_F(RegisterUserCloudTest, QuotesAndBackslashesArriveIntact)
{
    // Name and id come back unchanged through the JSON on both sides.
    const RegistrationResult r = Register("q\"uo\\te@corp", "q\"uo\\te");
    EXPECT_TRUE(r.ok) << r.errorDetails;
    EXPECT_EQ(r.id, "77");
    EXPECT_EQ(r.name, "q\"uo\\te");
}

TEST_F(RegisterUserCloudTest, FaultsAreFailures)
{
    const struct {
        ZarvFault::Kind kind;
        bool verify;
    } rows[] = {{ZarvFault::Kind::Status500, true},     {ZarvFault::Kind::Garbage, true},
                {ZarvFault::Kind::CloseMidReply, true}, {ZarvFault::Kind::WrongCertificate, true},
                {ZarvFault::Kind::Status404, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(FaultName(row.kind));
        ZarvFault f;
        f.kind = row.kind;
        cloud->SetFaults({f});
        const RegistrationResult r = Register("alice@corp", "alice", row.verify);
        // Passes when the call failed or returned no id, since a fault may end either way.
        EXPECT_FALSE(r.ok && !r.id.empty());
    }
    cloud->SetFaults({});
    // With the faults cleared, an account the cloud does not know gets no id.
    const RegistrationResult unknown = Register("nobody@corp", "nobody");
    EXPECT_TRUE(unknown.id.empty());
}

TEST_F(RegisterUserCloudTest, StopEndsAHangingExchange)
{
    ZarvFault f;
    f.kind = ZarvFault::Kind::Hang;
    cloud->SetFaults({f});
    std::thread stopper([&] {
        // Waits up to 5 s (500 × 10 ms) for the cloud to see an exchange, so stop is set while the
        // request hangs rather than before it starts.
        for (int i = 0; i < 500 && cloud->Exchanges(ZarvExchange::Any) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    const RegistrationResult r = Register("alice@corp", "alice");
    stopper.join();
    EXPECT_FALSE(r.ok);
    // A stopped exchange reports the same details as the refused exchanges in the tests below.
    EXPECT_EQ(r.errorDetails, "Empty Response: Internal Server Error");
}

namespace {

// The highest resident set size of this process so far, in KiB (0 when unknown).
long PeakResidentKiB()
{
    // VmHWM is the peak resident set in KiB. strtol skips the blanks after the 6-character tag and
    // stops at " kB".
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

bool MentionsCertificate(const std::string& text)
{
    // Lower-cases a copy so that "Certificate" and "certificate" both match.
    std::string lower = text;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("certificate") != std::string::npos;
}

} // namespace

// With verification on, both bad certificates are refused; with it off, the same exchange goes
// through, so it is the certificate check that refused them.
TEST_F(RegisterUserCloudTest, BadCertificatesFailOnlyWhenVerified)
{
    const struct {
        ZarvFault::Kind kind;
        bool verify;
        bool registered;
    } rows[] = {{ZarvFault::Kind::UnknownCa, true, false},
                {ZarvFault::Kind::WrongCertificate, true, false},
                {ZarvFault::Kind::UnknownCa, false, true},
                {ZarvFault::Kind::WrongCertificate, false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(FaultName(row.kind)) + (row.verify ? " verified" : " not verified"));
        zarv::test::LogRecorder log;
        ZarvFault f;
        f.kind = row.kind;
        cloud->SetFaults({f});
        const RegistrationResult r = Register("alice@corp", "alice", row.verify);
        EXPECT_EQ(r.ok, row.registered) << r.errorDetails;
        EXPECT_EQ(r.id, row.registered ? "1234" : "");
        // Each refused row must fail with the common details and leave a log message that mentions
        // a certificate after the exchange's failure prefix.
        if (!row.registered) {
            EXPECT_EQ(r.errorDetails, "Empty Response: Internal Server Error");
            const std::string prefix = "Registration exchange with " + Url() + " failed: ";
            bool named = false;
            for (const auto& m : log.Messages())
                named = named || (m.rfind(prefix, 0) == 0 && MentionsCertificate(m.substr(prefix.size())));
            EXPECT_TRUE(named) << ::testing::PrintToString(log.Messages());
        }
    }
}

// Each fault met by the creator as the service runs it, verification on (TestMode 0): the
// attempt ends, the records say why, and no account id is kept or published.
TEST_F(RegisterUserCloudTest, FaultsEndTheAttemptWithARecordAndNothingStored)
{
    const std::string failed = "Registration exchange with " + Url() + " failed: ";
    const struct {
        ZarvFault::Kind kind;
        std::string exchangeRecord; // the start of the exchange's own record; empty: none
    } rows[] = {
        {ZarvFault::Kind::UnknownCa, failed},
        {ZarvFault::Kind::WrongCertificate, failed},
        {ZarvFault::Kind::EmptyBody, ""},
        {ZarvFault::Kind::HugeReply, "Registration reply from " + Url() + " exceeds 1048576 bytes"},
    };
    zarv::test::TempDir dir;
    // TestMode=0 turns verification on, and RPCPort points the creator at the cloud's port.
    zarv::test::WriteFileText(dir.path() / "config.ini", "[ApplicationSettings]\nTestMode=0\n[OSNServerInfoSection]\nRPCPort=" +
                                                           std::to_string(cloud->Port(0)) + "\n");
    auto settings = std::make_shared<CSettings>((dir.path() / "config.ini").wstring());
    settings->Load(false);
    ASSERT_FALSE(settings->IsTestMode());
    // A location key as the creator receives it: key K1 on localhost, status 200, and detail "7",
    // the scenario's location id.
    auto key = std::make_shared<CLocationKey>();
    key->key = "K1";
    key->server = "localhost";
    key->statusCode = 200;
    key->detail = "7";

    for (const auto& row : rows) {
        SCOPED_TRACE(FaultName(row.kind));
        zarv::test::LogRecorder log;
        ZarvFault f;
        f.kind = row.kind;
        cloud->SetFaults({f});
        // The publish callback may run off the test thread, so published is read below under the
        // same mutex.
        std::mutex mutex; // guards published
        std::vector<std::string> published;
        auto creator = std::make_shared<CZARVUserCreator>(
            settings, std::make_shared<CCurlRegistrationExchange>(std::make_shared<CTrustStore>(zarv::platform::MachineRootStore())),
            [&](const std::string& name) {
                std::lock_guard<std::mutex> lock(mutex);
                published.push_back(name);
            },
            CZARVUserCreator::Delays());
        creator->Start();
        // The info record checked below shows the user and domain joined as alice@corp.
        creator->SetZarvUser("alice", "corp");
        creator->OnLocationKeyChanged(key);
        // Bounded: the exchange's own limits end any attempt well within this.
        const std::string warning = "Failed to create ZARV user, status: 0 error details: Empty Response: Internal Server Error";
        // Up to 600 × 100 ms, 60 s in all.
        for (int i = 0; i < 600 && !log.Contains(zarv::log::warning, warning); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        creator->Stop();
        EXPECT_TRUE(log.Contains(zarv::log::warning, warning)) << ::testing::PrintToString(log.Messages());
        EXPECT_TRUE(log.Contains(zarv::log::info, "Try to create user: alice@corp with location: K1 on server: localhost with ssl: 1"));
        bool exchangeRecord = false;
        // Any message that starts with "Registration " and names the URL counts as the exchange's
        // own record.
        for (const auto& m : log.Messages())
            exchangeRecord = exchangeRecord || (m.rfind("Registration ", 0) == 0 && m.find(Url()) != std::string::npos);
        // EmptyBody leaves no exchange record; every other row must leave one that starts with the
        // row's text.
        if (row.exchangeRecord.empty())
            EXPECT_FALSE(exchangeRecord) << ::testing::PrintToString(log.Messages());
        else
            EXPECT_TRUE(log.ContainsPrefix(row.exchangeRecord)) << ::testing::PrintToString(log.Messages());
        EXPECT_EQ(creator->AccountId(), "");
        std::lock_guard<std::mutex> lock(mutex);
        // At least one publication came, and every one of them is empty.
        ASSERT_FALSE(published.empty());
        for (const auto& name : published)
            EXPECT_EQ(name, "") << "only the empty identity is published";
    }
}

// 100 MB of reply (blanks, then a valid registration): the client stops at its limit, holds no
// more than that, and registers nobody.
TEST_F(RegisterUserCloudTest, AHundredMegabyteReplyIsCutAtTheLimit)
{
    ZarvFault f;
    f.kind = ZarvFault::Kind::HugeReply;
    cloud->SetFaults({f});
    // The fault's size is 100 MiB, 104857600 bytes.
    ASSERT_EQ(f.bytes, 100u * 1024 * 1024);
    zarv::test::LogRecorder log;
    const long before = PeakResidentKiB();
    const RegistrationResult r = Register("alice@corp", "alice");
    const long after = PeakResidentKiB();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.id, "");
    EXPECT_EQ(r.errorDetails, "Empty Response: Internal Server Error");
    // 1048576 bytes is 1 MiB, the reply limit named in the record.
    EXPECT_TRUE(log.ContainsPrefix("Registration reply from " + Url() + " exceeds 1048576 bytes"))
        << ::testing::PrintToString(log.Messages());
    ASSERT_GT(before, 0);
    // Peak resident growth must stay under 32 MiB, far below the 100 MiB offered, so the reply was
    // never held whole.
    EXPECT_LT(after - before, 32 * 1024) << "KiB more at the peak";
    // The cloud could not send it all: the client went away.
    const std::string line = AwaitLogLine("huge-reply-cut");
    ASSERT_FALSE(line.empty()) << ::testing::PrintToString(cloud->LogLines());
    const size_t at = line.find("body bytes sent: ");
    ASSERT_NE(at, std::string::npos) << line;
    // "body bytes sent: " is 17 characters long. stoull reads the count after it, and that count
    // must be less than the 100 MiB offered.
    EXPECT_LT(std::stoull(line.substr(at + 17)), f.bytes) << line;
}
