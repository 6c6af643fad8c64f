// The registration round trip over HTTPS to the in-process stand-in cloud, a new connection
// each: RegisterUser (request text, libcurl exchange with verification, reply reading) against
// the curl tool sending the same POST (same header lines, same body, same CA) in the same
// iterations.
#include "common/config/Logging.h"
#include "platform/RootStore.h"
#include "service/provision/RegisterUser.h"
#include "service/reach/TrustStore.h"
#include "testbed/ZarvCloud.h"

#include "support/RunLimited.h"
#include "support/ScratchRoot.h"
#include "support/TestPki.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using zarv::testbed::CZarvCloud;
using zarv::testbed::ZarvListener;
using zarv::testbed::ZarvScenario;

// Test cloud shared by one benchmark run: a scratch root, a test PKI for "localhost" whose CA is
// installed under that root, and a cloud with one HTTPS listener, one location "K1" and one
// account whose id is 1234. When skipReason is set, none of the pointers are filled.
struct RpcCloud {
    std::string skipReason;
    std::unique_ptr<zarv::test::ScratchRoot> root;
    std::unique_ptr<zarv::test::TestPki> pki;
    std::unique_ptr<CZarvCloud> cloud;

    RpcCloud()
    {
        // An unavailable PKI ends construction here, so root, pki and cloud stay null; callers
        // must check skipReason before using them.
        skipReason = zarv::test::TestPki::Unavailable();
        if (!skipReason.empty())
            return;
        root = std::make_unique<zarv::test::ScratchRoot>();
        pki = std::make_unique<zarv::test::TestPki>(std::vector<std::string>{"localhost"});
        pki->InstallCa(root->path());
        ZarvScenario s;
        ZarvListener tls;
        tls.protocol = ZarvListener::Protocol::Https;
        s.listeners.push_back(tls);
        s.locations = {{"10.0.0.5", "K1", 7, 200}};
        s.accounts = {{"alice@corp", "alice", 1234}};
        s.certFile = pki->ServerCert().string();
        s.keyFile = pki->ServerKey().string();
        cloud = std::make_unique<CZarvCloud>(s);
        cloud->Start();
    }
};

// RegisterUser prints the transfer's result on standard output; kept out of the report.
class QuietStdout {
public:
    QuietStdout() : old_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~QuietStdout() { std::cout.rdbuf(old_); }

private:
    // Declared before old_, so the stream exists when old_'s initializer points std::cout at it;
    // the destructor restores the old buffer before the stream is destroyed.
    std::ostringstream sink_;
    std::streambuf* old_;
};

void BM_RegistrationRoundTripOursVsCurlTool(benchmark::State& state)
{
    zarv::log::SetLogFilter(false);
    RpcCloud c;
    // Both prerequisites give the same skip, so a missing curl tool does not show up as a failure.
    if (!c.skipReason.empty() || !zarv::test::RunLimited({"curl", "--version"}, 10000).Succeeded()) {
        state.SkipWithError("skipped: no curl tool or no test certificates");
        return;
    }
    const uint16_t port = c.cloud->Port(0);
    // One exchange and one trust store serve the warm-up call and every iteration.
    CCurlRegistrationExchange exchange(std::make_shared<CTrustStore>(zarv::platform::MachineRootStore()));
    // Never set, so no call is ever cancelled.
    const std::atomic<bool> stop{false};

    // The tool's command line: the request our client sends, header lines in order.
    const RegistrationRequest request = RegistrationRequestFor(
        "localhost", port, RegistrationBody("K1", "6B29FC40-CA47-1067-B31D-00DD010662DA", "alice@corp", "alice"),
        "Sat Dec 12 16:30:00 2026");
    // The tool trusts only the test CA, and --data-binary sends the body bytes unchanged.
    std::vector<std::string> tool = {"curl", "-s", "--cacert", c.pki->CaCert().string(), "--data-binary", request.body};
    for (const auto& h : request.headers) {
        tool.push_back("-H");
        tool.push_back(h);
    }
    // The empty "Expect:" header keeps curl from adding its own Expect line to the POST, so both
    // sides send the same headers; the URL comes last.
    tool.insert(tool.end(), {"-H", "Expect:", request.url});

    QuietStdout quiet;
    // The warm-up call is not timed, so the trust store's first decode never counts against our
    // side.
    RegisterUser("localhost", port, "K1", "alice@corp", "alice", true, exchange, stop); // the trust store's first decode
    double ours = 0;
    double curl = 0;
    // Each iteration times our call and then the tool back to back, so both meet the cloud in the
    // same state.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const RegistrationResult r = RegisterUser("localhost", port, "K1", "alice@corp", "alice", true, exchange, stop);
        const auto t1 = Clock::now();
        const auto t = zarv::test::RunLimited(tool, 10000);
        const auto t2 = Clock::now();
        // The results are checked only after both clocks have stopped, so the checks add nothing
        // to either timing; 1234 is the account id the cloud was given.
        if (!r.ok || r.id != "1234") {
            state.SkipWithError(("our registration failed: " + r.errorDetails).c_str());
            return;
        }
        if (!t.Succeeded() || t.output.find("\"id\":\"1234\"") == std::string::npos) {
            state.SkipWithError(("the curl tool's registration failed: " + t.output).c_str());
            return;
        }
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        curl += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    // Totals become per-iteration means in microseconds, e.g. 20 iterations with 40000 µs for ours
    // gives ours_us = 2000.
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = ours / n;
    state.counters["curl_tool_us"] = curl / n;
    // A value below 1 means our round trip was faster; a zero curl total reports 0 instead of
    // dividing by zero.
    state.counters["ours_per_curl_tool"] = curl > 0 ? ours / curl : 0;
}
BENCHMARK(BM_RegistrationRoundTripOursVsCurlTool)->Unit(benchmark::kMillisecond);

} // namespace
