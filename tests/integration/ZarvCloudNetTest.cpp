// The zarv-cloud program in its own network namespace, proven from the agent's namespace with the
// ordinary tools (curl, dig, openssl s_client) before any agent code relies on it: the four
// exchanges, the registration's unusual header lines, and a wrong certificate refused.
#include "support/TestFiles.h"
#include "support/CloudNet.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using zarv::test::CloudNet;

// Each test gets a fresh test PKI for zarv.example and kHostA, and a CloudNet that runs the cloud
// from the JSON built by Scenario. CloudNet receives the test page address and both host
// addresses, with kHostA passed as its last argument. Agent runs a command in the agent's
// namespaces with a 30 s limit and returns its exit status. Logged counts cloud log lines that
// start with a prefix, which shows each exchange reached the cloud from the agent's address. Tests
// skip when CloudNet or TestPki gives a reason it cannot run.
const char kTestAddress[] = "192.0.2.80"; // the connection test page
const char kHostA[] = "198.51.100.10";
const char kHostB[] = "198.51.100.11";
// This bounds every tool run. The curl calls also pass their own 10 s limit inside it.
constexpr int kToolMs = 30000;

// The agent's address as the command header carries it.
const std::string kAgentHex = "0A4D0002"; // 10.77.0.2

// The faults text is spliced into the JSON as it stands, so callers pass an array literal such as
// "[]". The listener addresses match the constants above, and the TLS file paths come from the
// PKI.
std::string Scenario(const zarv::test::TestPki& pki, const std::string& faults)
{
    return std::string(R"({
      "listeners": [
        {"protocol": "http", "address": "192.0.2.80", "port": 80},
        {"protocol": "dns", "address": "198.51.100.10", "port": 53},
        {"protocol": "dns", "address": "198.51.100.11", "port": 53},
        {"protocol": "http", "address": "198.51.100.10", "port": 80},
        {"protocol": "https", "address": "198.51.100.10", "port": 443},
        {"protocol": "https", "address": "198.51.100.10", "port": 7771}],
      "host": "zarv.example", "addresses": ["198.51.100.10", "198.51.100.11"],
      "locations": [{"address": "10.77.0.2", "key": "K-ROAM", "id": 77, "status": 200}],
      "accounts": [{"upn": "alice@corp.example", "name": "alice", "id": 1234}],
      "faults": )") +
           faults + R"(,
      "tls": {"cert": ")" + pki.ServerCert().string() + R"(", "key": ")" + pki.ServerKey().string() +
           R"(", "wrongCert": ")" + pki.WrongNameCert().string() + R"(", "wrongKey": ")" +
           pki.WrongNameKey().string() + R"("}})";
}

class ZarvCloudNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const std::string& why : {CloudNet::Unavailable(), zarv::test::TestPki::Unavailable()})
            if (!why.empty())
                GTEST_SKIP() << why;
        pki_ = std::make_unique<zarv::test::TestPki>(std::vector<std::string>{"zarv.example", kHostA});
        // The cloud's namespace is given the test page address and both host addresses, so every
        // listener in the scenario can bind.
        net_ = std::make_unique<CloudNet>(Scenario(*pki_, "[]"), std::vector<std::string>{kTestAddress, kHostA, kHostB},
                                          kHostA);
        ASSERT_EQ(net_->Error(), "");
    }

    // Exit status of a tool in the agent's namespaces, its output in `out`.
    int Agent(const std::vector<std::string>& argv, std::string& out)
    {
        // Cleared so a failed run never leaves a previous command's text in out.
        out.clear();
        return net_->RunInAgent(argv, kToolMs, &out);
    }

    size_t Logged(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& line : net_->CloudLog())
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    std::unique_ptr<zarv::test::TestPki> pki_;
    std::unique_ptr<CloudNet> net_;
};

TEST_F(ZarvCloudNetTest, ConnectionTestPage)
{
    std::string out;
    // With "Connection: close", one request makes exactly one connection line in the cloud log.
    ASSERT_EQ(Agent({"curl", "-sS", "--max-time", "10", "-H", "Connection: close", "http://192.0.2.80/"}, out), 0) << out;
    EXPECT_NE(out.find("Connect_test_succeeded"), std::string::npos) << out;
    EXPECT_EQ(Logged("connection 10.77.0.2:"), 1u);
}

TEST_F(ZarvCloudNetTest, HostAndExternalAddressOverDns)
{
    std::string out;
    // Asking host B directly must return both host addresses.
    ASSERT_EQ(Agent({"dig", "+short", "+time=2", "+tries=1", "@198.51.100.11", "zarv.example", "A"}, out), 0);
    EXPECT_NE(out.find("198.51.100.10\n"), std::string::npos) << out;
    EXPECT_NE(out.find("198.51.100.11\n"), std::string::npos) << out;

    // Through the agent's own resolver configuration, which names the cloud.
    ASSERT_EQ(Agent({"dig", "+short", "+time=2", "+tries=1", "-q", "-.-", "-t", "A"}, out), 0);
    // The answer is the source address of the query, which proves the query left the agent's
    // namespace as the agent.
    EXPECT_EQ(out, std::string(CloudNet::kAgentAddress) + "\n") << "the address the query came from";
    ASSERT_EQ(Agent({"getent", "hosts", "zarv.example"}, out), 0);
    EXPECT_EQ(out.rfind("198.51.100.1", 0), 0u) << out;
    // The two dig queries and getent's lookup give at least three dns lines from the agent's
    // address.
    EXPECT_GE(Logged("dns 10.77.0.2:"), 3u);
}

TEST_F(ZarvCloudNetTest, LocationKeyOverHttpAndHttps)
{
    // The command header carries the old key followed by the agent's address in hex. The cloud
    // answers with the location it finds for that address.
    const std::string known = "X-Vexal-Cmd: 17; v=\"K-OLD" + kAgentHex + "\"";
    for (const std::string url : {"http://zarv.example/", "https://zarv.example/"}) {
        SCOPED_TRACE(url);
        std::string out;
        ASSERT_EQ(Agent({"curl", "-sS", "--max-time", "10", "--cacert", pki_->CaCert().string(), "-H", known,
                         "-w", "%{http_code}", url},
                        out),
                  0)
            << out;
        // The body lines come first. The trailing "200" is appended by -w with no newline after
        // it.
        EXPECT_EQ(out, "K-ROAM\n10.77.0.2\nK-OLD\nzarv-cloud\n77\n200");
        ASSERT_EQ(Agent({"curl", "-sS", "--max-time", "10", "--cacert", pki_->CaCert().string(), "-H",
                         "X-Vexal-Cmd: 17; v=\"K-OLD0A4D0003\"", "-o", "/dev/null", "-w", "%{http_code}", url},
                        out),
                  0);
        EXPECT_EQ(out, "404") << "an address of no known location";
    }
    // Two URLs times two requests each gives four location lines. The 404 request counts too.
    EXPECT_EQ(Logged("location 10.77.0.2:"), 4u);
}

TEST_F(ZarvCloudNetTest, RegistrationWithTheAgentsHeaderLines)
{
    const std::string body =
        "{\"jsonrpc\":\"2.0\",\"method\":\"account_user_add_from_zarv\",\"params\":[\"K-ROAM\",null,false,"
        "{\"6B29FC40-CA47-1067-B31D-00DD010662DA\":{\"upn\":\"alice@corp.example\",\"dn\":\"alice\"}}],\"id\":1}";
    // Written to the TLS stream as is: libcurl and the curl tool leave the colonless line out.
    const std::string request = "POST /api/zarv HTTP/1.1\r\nPOST /api/ HTTP/1.1\r\nHost:zarv.example\r\n"
                                "User-Agent:brk_rpc_api\r\nContent-Type:application/json-rpc\r\n"
                                "Cache-Control:no-store, no-cache\r\nPragma:no-cache\r\n"
                                "Date:Sat Dec 12 16:30:00 2026\r\nAccept:application/json-rpc\r\n"
                                "Connection:keep-alive\r\nContent-Length:" +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // The request file lives in CloudNet's folder and is fed to openssl on standard input.
    const auto file = net_->Dir() / "registration.txt";
    zarv::test::WriteFileText(file, request);
    std::string out;
    // -verify_return_error makes a certificate failure end the connection. Standard error is
    // dropped, so out holds only the server's reply.
    ASSERT_EQ(Agent({"sh", "-c",
                     "openssl s_client -quiet -verify_return_error -connect 198.51.100.10:7771 -servername "
                     "zarv.example -CAfile '" +
                         pki_->CaCert().string() + "' < '" + file.string() + "' 2>/dev/null"},
                    out),
              0)
        << out;
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("{\"6B29FC40-CA47-1067-B31D-00DD010662DA\":{\"id\":\"1234\",\"name\":\"alice\"}}"),
              std::string::npos)
        << out;
    const auto log = net_->CloudLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("rpc 10.77.0.2:", 0), 0u) << log.back();
    // The cloud log escapes CR LF as the text "\r\n". It must still show the colonless second
    // request line that the raw request sent.
    EXPECT_NE(log.back().find("\\r\\nPOST /api/ HTTP/1.1\\r\\nHost:zarv.example\\r\\n"), std::string::npos);

    // And as the curl tool sends it, with the same header lines it can send.
    ASSERT_EQ(Agent({"curl", "-sS", "--max-time", "10", "--cacert", pki_->CaCert().string(), "--path-as-is",
                     "-H", "User-Agent:brk_rpc_api", "-H", "Content-Type:application/json-rpc", "--data-binary",
                     body, "https://zarv.example:7771/api/zarv"},
                    out),
              0)
        << out;
    EXPECT_NE(out.find("\"id\":\"1234\""), std::string::npos) << out;
}

TEST_F(ZarvCloudNetTest, WrongCertificateIsRefused)
{
    // After the reload the cloud presents the wrong-name certificate. curl exits 60 because the
    // certificate does not verify against the test CA.
    ASSERT_TRUE(net_->Reload(Scenario(*pki_, R"([{"fault": "wrong-certificate"}])")));
    std::string out;
    EXPECT_EQ(Agent({"curl", "-sS", "--max-time", "10", "--cacert", pki_->CaCert().string(), "https://zarv.example/"},
                    out),
              60)
        << "certificate verification failure";
    // Reloading without faults makes the same request succeed, so the refusal came from the fault
    // alone.
    ASSERT_TRUE(net_->Reload(Scenario(*pki_, "[]")));
    EXPECT_EQ(Agent({"curl", "-sS", "--max-time", "10", "--cacert", pki_->CaCert().string(), "https://zarv.example/"},
                    out),
              0);
    EXPECT_NE(out.find("Connect_test_succeeded"), std::string::npos);
}

TEST_F(ZarvCloudNetTest, FailedSetUpIsUndone)
{
    // A listener on an address the cloud's namespace does not hold: zarv-cloud cannot start.
    CloudNet broken(R"({"listeners": [{"protocol": "http", "address": "203.0.113.99", "port": 80}]})",
                    {kTestAddress}, kHostA);
    // The cloud cannot bind a listener on an address it does not hold, so setup reports that it
    // did not become ready.
    EXPECT_NE(broken.Error().find("did not become ready"), std::string::npos) << broken.Error();
    EXPECT_EQ(broken.AgentNetNs(), "") << "the namespaces are gone";
    std::string out;
    // With the namespaces gone, RunInAgent returns -1 instead of running anything.
    EXPECT_EQ(broken.RunInAgent({"true"}, kToolMs, &out), -1);
    // The working network beside it was not disturbed.
    ASSERT_EQ(Agent({"curl", "-sS", "--max-time", "10", "http://192.0.2.80/"}, out), 0) << out;
}

} // namespace
