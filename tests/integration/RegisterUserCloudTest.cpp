// Registration against zarv-cloud on loopback over TLS, its CA among the machine's roots.
#include "service/provision/RegisterUser.h"
#include "service/reach/TrustStore.h"
#include "testbed/ZarvCloud.h"

#include "support/ScratchRoot.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

using namespace zarv::testbed;

namespace {

class RegisterUserCloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zarv::test::TestPki::Unavailable().empty())
            GTEST_SKIP() << zarv::test::TestPki::Unavailable();
        root = std::make_unique<zarv::test::ScratchRoot>();
        pki = std::make_unique<zarv::test::TestPki>(std::vector<std::string>{"localhost"});
        pki->InstallCa(root->path());
        ZarvListener tls;
        tls.protocol = ZarvListener::Protocol::Https;
        scenario.listeners.push_back(tls);
        scenario.locations = {{"10.0.0.5", "K1", 7, 200}};
        scenario.accounts = {{"alice@corp", "alice", 1234}, {"q\"uo\\te@corp", "q\"uo\\te", 77}};
        scenario.certFile = pki->ServerCert().string();
        scenario.keyFile = pki->ServerKey().string();
        scenario.wrongCertFile = pki->WrongNameCert().string();
        scenario.wrongKeyFile = pki->WrongNameKey().string();
        cloud = std::make_unique<CZarvCloud>(scenario);
        cloud->Start();
        exchange = std::make_unique<CCurlRegistrationExchange>(
            std::make_shared<CTrustStore>(zarv::platform::MachineRootStore()));
    }

    RegistrationResult Register(const std::string& upn, const std::string& name, bool verify = true)
    {
        return RegisterUser("localhost", cloud->Port(0), "K1", upn, name, verify, *exchange, stop);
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
    const std::string& head = lines.back();
    size_t at = head.find("POST /api/zarv HTTP/1.1");
    ASSERT_NE(at, std::string::npos) << head;
    for (const char* h : {"Host:localhost", "User-Agent:brk_rpc_api", "Content-Type:application/json-rpc",
                          "Cache-Control:no-store, no-cache", "Pragma:no-cache", "Date:",
                          "Accept:application/json-rpc", "Connection:keep-alive", "Content-Length:"}) {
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
    for (char c : id)
        EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
    const size_t dateAt = request.find("\r\nDate:");
    ASSERT_NE(dateAt, std::string::npos);
    const std::string date = request.substr(dateAt + 7, 24);
    const std::string expected = "POST /api/zarv HTTP/1.1\r\nHost:localhost\r\nUser-Agent:brk_rpc_api\r\n"
                                 "Content-Type:application/json-rpc\r\nCache-Control:no-store, no-cache\r\n"
                                 "Pragma:no-cache\r\nDate:" + date + "\r\nAccept:application/json-rpc\r\n"
                                 "Connection:keep-alive\r\nContent-Length:" + std::to_string(body.size()) +
                                 "\r\n\r\n";
    EXPECT_EQ(request.substr(0, end + 4), expected);
    EXPECT_EQ(date.size(), 24u);
    EXPECT_EQ(date[3], ' ');
    EXPECT_EQ(date[7], ' ');
}

TEST_F(RegisterUserCloudTest, QuotesAndBackslashesArriveIntact)
{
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
        EXPECT_FALSE(r.ok && !r.id.empty());
    }
    cloud->SetFaults({});
    const RegistrationResult unknown = Register("nobody@corp", "nobody");
    EXPECT_TRUE(unknown.id.empty());
}

TEST_F(RegisterUserCloudTest, StopEndsAHangingExchange)
{
    ZarvFault f;
    f.kind = ZarvFault::Kind::Hang;
    cloud->SetFaults({f});
    std::thread stopper([&] {
        for (int i = 0; i < 500 && cloud->Exchanges(ZarvExchange::Any) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    const RegistrationResult r = Register("alice@corp", "alice");
    stopper.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorDetails, "Empty Response: Internal Server Error");
}
