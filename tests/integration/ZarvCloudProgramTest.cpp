// The zarv-cloud program itself on loopback: what it prints when ready, its log file, a reload
// on SIGHUP, the end on SIGTERM, and a scenario it cannot serve.
#include "platform/linux/UniqueFd.h"
#include "support/Namespaces.h"
#include "support/RunLimited.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using zarv::platform::linuxos::UniqueFd;
using zarv::test::ReadUntil;
using zarv::test::Reap;

// Path of the program under test, next to the build's other binaries; SetUp skips every test of
// the fixture when nothing executable is found here.
const std::string kProgram = std::string(ZARV_BINARY_DIR) + "/zarv-cloud";

// One started copy of the program; pid stays -1 when the pipe could not be made or fork failed,
// which the tests catch with ASSERT_GT.
struct Running {
    pid_t pid = -1;
    // Read end of a pipe whose write end is the program's standard output, so the READY and LISTEN
    // lines can be read here.
    UniqueFd out; // its standard output
};

// Forks and execs kProgram with args after argv[0]; only standard output is redirected, the other
// streams are shared with the test. In the child, exit status 126 means dup2 failed and 127 means
// execv failed.
Running Start(const std::vector<std::string>& args)
{
    Running r;
    UniqueFd outWrite;
    if (!zarv::platform::linuxos::MakePipe(r.out, outWrite))
        return r;
    std::vector<char*> argv = {const_cast<char*>(kProgram.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    r.pid = ::fork();
    if (r.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::dup2(outWrite.Get(), STDOUT_FILENO) < 0)
            ::_exit(126);
        ::execv(kProgram.c_str(), argv.data());
        ::_exit(127);
    }
    return r;
}

class ZarvCloudProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // X_OK checks that the file exists and may be executed, which is all execv in Start needs.
        if (::access(kProgram.c_str(), X_OK) != 0)
            GTEST_SKIP() << "zarv-cloud is not built at " << kProgram;
    }
    // Fresh folder per test for the scenario and log files.
    zarv::test::TempDir dir_;
};

TEST_F(ZarvCloudProgramTest, ServesReloadsAndEnds)
{
    const auto scenario = dir_ / "scenario.json";
    const auto log = dir_ / "cloud.log";
    const std::string listeners = R"({"listeners": [{"protocol": "dns"}, {"protocol": "http"}], "externalAddress": )";
    zarv::test::WriteFileText(scenario, listeners + "\"192.0.2.1\"}");
    // With a dns and an http listener, the program prints a LISTEN line for each, numbered in
    // scenario order, and then READY.
    Running cloud = Start({"--scenario", scenario.string(), "--log", log.string()});
    ASSERT_GT(cloud.pid, 0);
    // Collects standard output until "READY\n" appears or 30000 ms pass; the assertion after it
    // fails on the timeout.
    const std::string said = ReadUntil(cloud.out.Get(), "READY\n", 30000);
    ASSERT_NE(said.find("READY\n"), std::string::npos) << said;
    EXPECT_EQ(said.rfind("LISTEN 0 127.0.0.1:", 0), 0u) << said;
    EXPECT_NE(said.find("\nLISTEN 1 127.0.0.1:"), std::string::npos) << said;
    const std::string dnsPort = said.substr(19, said.find('\n') - 19);

    // One try with a 2-second timeout, so a silent server fails quickly; +short makes dig print
    // only the answer's address.
    const std::vector<std::string> dig = {"dig", "+short", "+time=2", "+tries=1", "-p", dnsPort, "@127.0.0.1", "-q", "-.-"};
    auto asked = zarv::test::RunLimited(dig, 30000);
    ASSERT_TRUE(asked.Succeeded()) << asked.problem << asked.errorOutput;
    EXPECT_EQ(asked.output, "192.0.2.1\n");

    // Only externalAddress changes, so the reloaded answer tells the two scenarios apart.
    zarv::test::WriteFileText(scenario, listeners + "\"192.0.2.2\"}");
    ASSERT_EQ(::kill(cloud.pid, SIGHUP), 0);
    // Polls the log every 10 ms, at most 1000 times (about 10 s), for the reload line; asking
    // before it appears could still get the old address. The loop itself never fails, the check on
    // the next answer does.
    for (int i = 0; i < 1000 && zarv::test::ReadFileText(log).find("reload - \"\" ok\n") == std::string::npos; ++i)
        ::usleep(10000);
    asked = zarv::test::RunLimited(dig, 30000);
    ASSERT_TRUE(asked.Succeeded()) << asked.problem << asked.errorOutput;
    EXPECT_EQ(asked.output, "192.0.2.2\n") << "the reloaded scenario answers";

    ASSERT_EQ(::kill(cloud.pid, SIGTERM), 0);
    // SIGTERM must end the program with exit status 0 within 30000 ms.
    EXPECT_EQ(Reap(cloud.pid, 30000), 0);
    const std::string logged = zarv::test::ReadFileText(log);
    // The log begins with the dns listener line, and the query shows up as its name and type
    // followed by its outcome.
    EXPECT_EQ(logged.rfind("dns 127.0.0.1:", 0), 0u) << logged;
    EXPECT_NE(logged.find("\"-.- A\" none\n"), std::string::npos) << logged;
}

// The certificate and body faults from a scenario file, met by the curl tool: TLS faults count
// connections, body faults count registrations.
TEST_F(ZarvCloudProgramTest, CertificateAndBodyFaultsFromTheScenarioFile)
{
    // An empty reason means the test certificates can be made; otherwise the test is skipped with
    // that reason.
    if (const std::string why = zarv::test::TestPki::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // Server certificate for localhost, which is why the URLs below use localhost instead of
    // 127.0.0.1.
    const zarv::test::TestPki pki({"localhost"});
    const auto scenario = dir_ / "scenario.json";
    const auto log = dir_ / "cloud.log";
    // TLS faults are numbered by connection, the rpc faults by POST to the rpc exchange; the tls
    // object names the normal pair and the wrong-name and unknown-CA pairs served when those
    // faults hit.
    zarv::test::WriteFileText(
        scenario, R"({"listeners": [{"protocol": "https"}],
        "faults": [{"fault": "unknown-ca", "request": 1}, {"fault": "wrong-certificate", "request": 2},
                   {"exchange": "rpc", "fault": "empty-body", "request": 1},
                   {"exchange": "rpc", "fault": "huge-reply", "request": 2, "bytes": 200000}],
        "tls": {"cert": ")" + pki.ServerCert().string() + R"(", "key": ")" + pki.ServerKey().string() +
                      R"(", "wrongCert": ")" + pki.WrongNameCert().string() + R"(", "wrongKey": ")" +
                      pki.WrongNameKey().string() + R"(", "unknownCaCert": ")" + pki.UntrustedCert().string() +
                      R"(", "unknownCaKey": ")" + pki.UntrustedKey().string() + R"("}})");
    Running cloud = Start({"--scenario", scenario.string(), "--log", log.string()});
    ASSERT_GT(cloud.pid, 0);
    const std::string said = ReadUntil(cloud.out.Get(), "READY\n", 30000);
    ASSERT_NE(said.find("READY\n"), std::string::npos) << said;
    // Same 19-character prefix as above; listener 0 is the only one, https.
    const std::string port = said.substr(19, said.find('\n') - 19);
    const std::string base = "https://localhost:" + port;
    const std::vector<std::string> get = {"curl", "-s", "-o", "/dev/null", "--max-time", "20",
                                          "--cacert", pki.CaCert().string(), base + "/"};
    // Prints the status code and the number of body bytes received, e.g. "200 0" for the
    // empty-body fault.
    const std::vector<std::string> post = {"curl", "-s", "-o", "/dev/null", "--max-time", "20", "--cacert",
                                           pki.CaCert().string(), "-w", "%{http_code} %{size_download}",
                                           "--data-binary", "{}", base + "/api/zarv"};
    // The order of requests picks the faults: connection 1 gets the untrusted certificate and
    // connection 2 the wrong name, and curl reports both as exit code 60, a refused peer
    // certificate.
    const auto unknownCa = zarv::test::RunLimited(get, 30000);
    EXPECT_EQ(unknownCa.exitCode, 60) << "peer certificate refused: " << unknownCa.errorOutput;
    const auto wrongName = zarv::test::RunLimited(get, 30000);
    EXPECT_EQ(wrongName.exitCode, 60) << "peer certificate refused: " << wrongName.errorOutput;
    // Connections 3 and 4 are plain TLS; these are rpc requests 1 and 2, so the first gets an
    // empty body and the second 200000 bytes.
    const auto empty = zarv::test::RunLimited(post, 30000);
    EXPECT_EQ(empty.output, "200 0") << empty.errorOutput;
    const auto huge = zarv::test::RunLimited(post, 30000);
    EXPECT_EQ(huge.output, "200 200000") << huge.errorOutput;

    ASSERT_EQ(::kill(cloud.pid, SIGTERM), 0);
    EXPECT_EQ(Reap(cloud.pid, 30000), 0);
    const std::string logged = zarv::test::ReadFileText(log);
    // Each fault shows up in the log as a quoted detail followed by the fault's name.
    for (const char* fault : {"\" unknown-ca\n", "\" wrong-certificate\n", "\" empty-body\n",
                              "\"body bytes sent: 200000 of 200000\" huge-reply\n"})
        EXPECT_NE(logged.find(fault), std::string::npos) << fault << " in\n" << logged;
}

TEST_F(ZarvCloudProgramTest, RefusesWhatItCannotServe)
{
    const auto scenario = dir_ / "scenario.json";
    const auto log = (dir_ / "cloud.log").string();
    struct Case {
        const char* what;
        std::string json;
        std::vector<std::string> args;
        int status;
    };
    // Status 2 is expected for bad arguments and 1 for a scenario that cannot be loaded or served.
    const Case cases[] = {
        {"no arguments", "", {}, 2},
        {"no log", "{}", {"--scenario", scenario.string()}, 2},
        {"not JSON", "{", {"--scenario", scenario.string(), "--log", log}, 1},
        {"missing scenario", "", {"--scenario", (dir_ / "none.json").string(), "--log", log}, 1},
        {"TLS without certificate", R"({"listeners": [{"protocol": "https"}]})",
         {"--scenario", scenario.string(), "--log", log}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is written in every case, but the "missing scenario" case names another path,
        // so this file is never read there.
        zarv::test::WriteFileText(scenario, c.json);
        Running cloud = Start(c.args);
        ASSERT_GT(cloud.pid, 0);
        // The program must print nothing, in particular no READY, before it ends.
        EXPECT_EQ(ReadUntil(cloud.out.Get(), "", 30000), "") << "never ready";
        // Reap gives the program's exit status, compared with the case's expected one.
        EXPECT_EQ(Reap(cloud.pid, 30000), c.status);
    }
}

} // namespace
