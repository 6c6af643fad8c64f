// Round trips to the in-process stand-in cloud on loopback, a new connection each: our client
// against libcurl (a fresh easy handle each time, the same CA), measured in the same iterations
// and reported as ratios; the curl tool and the trust store alone for reference. And the external
// IP check against a bare query to the same DNS server (needs root to serve port 53 on loopback).
#include "common/config/Logging.h"
#include "platform/DnsQuery.h"
#include "platform/RootStore.h"
#include "service/reach/HttpClient.h"
#include "service/reach/IPAddressChecker.h"
#include "service/reach/TrustStore.h"
#include "testbed/ZarvCloud.h"

#include "support/ScratchRoot.h"
#include "support/TestPki.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using zarv::testbed::CZarvCloud;
using zarv::testbed::ZarvListener;
using zarv::testbed::ZarvScenario;

// One cloud with an HTTP and an HTTPS listener and its CA in a scratch root, for the whole run.
struct Cloud {
    std::string skipReason;
    std::unique_ptr<zarv::test::ScratchRoot> root;
    std::unique_ptr<zarv::test::TestPki> pki;
    std::unique_ptr<CZarvCloud> cloud;
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;

    Cloud()
    {
        zarv::log::SetLogFilter(false); // debug records of every exchange would be measured too
        skipReason = zarv::test::TestPki::Unavailable();
        if (!skipReason.empty())
            return;
        root = std::make_unique<zarv::test::ScratchRoot>();
        pki = std::make_unique<zarv::test::TestPki>(std::vector<std::string>{"127.0.0.1"});
        pki->InstallCa(root->path());
        ZarvScenario s;
        s.listeners.push_back({});
        ZarvListener tls;
        tls.protocol = ZarvListener::Protocol::Https;
        s.listeners.push_back(tls);
        s.certFile = pki->ServerCert().string();
        s.keyFile = pki->ServerKey().string();
        cloud = std::make_unique<CZarvCloud>(s);
        cloud->Start();
        httpPort = cloud->Port(0);
        httpsPort = cloud->Port(1);
    }
};

Cloud& TheCloud()
{
    static Cloud cloud;
    return cloud;
}

// Mean microseconds of two things timed in the same iterations, and their ratio.
void ReportPair(benchmark::State& state, const std::string& a, double aTotalUs, const std::string& b, double bTotalUs)
{
    const double n = static_cast<double>(state.iterations());
    state.counters[a + "_us"] = aTotalUs / n;
    state.counters[b + "_us"] = bTotalUs / n;
    state.counters[a + "_per_" + b] = bTotalUs > 0 ? aTotalUs / bTotalUs : 0;
}

bool Ours(HttpClient& client, bool https, uint16_t port)
{
    std::promise<bool> done;
    auto r = client.CreateRequest(https);
    r->host = "127.0.0.1";
    r->service = std::to_string(port);
    r->path = "/";
    r->headers = {{"Connection", "close"}};
    r->SetCallback([&](const HttpRequestBase&, const HttpResponse& resp, const boost::system::error_code& ec) {
        done.set_value(!ec && resp.statusCode == 200);
    });
    r->Start();
    return done.get_future().get();
}

size_t Discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

bool Curl(bool https, uint16_t port, const std::string& caFile)
{
    CURL* h = curl_easy_init();
    const std::string url = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    if (https)
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return rc == CURLE_OK && status == 200;
}

void RoundTrip(benchmark::State& state, bool https)
{
    auto& c = TheCloud();
    if (!c.skipReason.empty()) {
        state.SkipWithError(("skipped: " + c.skipReason).c_str());
        return;
    }
    const uint16_t port = https ? c.httpsPort : c.httpPort;
    const std::string ca = c.pki->CaCert().string();
    HttpClient client;
    Ours(client, https, port); // the trust store is decoded once per client
    double ours = 0;
    double curl = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool a = Ours(client, https, port);
        const auto t1 = Clock::now();
        const bool b = Curl(https, port, ca);
        const auto t2 = Clock::now();
        if (!a || !b) {
            state.SkipWithError(a ? "libcurl exchange failed" : "our exchange failed");
            return;
        }
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        curl += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    ReportPair(state, "ours", ours, "curl", curl);
}

void BM_HttpRoundTripOursVsLibcurl(benchmark::State& state)
{
    RoundTrip(state, false);
}
BENCHMARK(BM_HttpRoundTripOursVsLibcurl)->Unit(benchmark::kMicrosecond);

void BM_HttpsRoundTripOursVsLibcurl(benchmark::State& state)
{
    RoundTrip(state, true);
}
BENCHMARK(BM_HttpsRoundTripOursVsLibcurl)->Unit(benchmark::kMicrosecond);

// For reference: the curl tool, a process per exchange.
void BM_HttpsRoundTripCurlTool(benchmark::State& state)
{
    auto& c = TheCloud();
    if (!c.skipReason.empty() || std::system("command -v curl >/dev/null 2>&1") != 0) {
        state.SkipWithError("skipped: no curl tool or no test certificates");
        return;
    }
    const std::string cmd = "curl -s -o /dev/null --cacert '" + c.pki->CaCert().string() + "' https://127.0.0.1:"
        + std::to_string(c.httpsPort) + "/";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("the curl tool failed");
            return;
        }
}
BENCHMARK(BM_HttpsRoundTripCurlTool)->Unit(benchmark::kMillisecond)->Iterations(20);

// For reference: reading the ROOT store (system store and roots folder), and decoding it into an
// OpenSSL store as a first request of a client does.
void BM_RootStoreRead(benchmark::State& state)
{
    auto& c = TheCloud();
    if (!c.skipReason.empty()) {
        state.SkipWithError(("skipped: " + c.skipReason).c_str());
        return;
    }
    auto store = zarv::platform::MachineRootStore();
    std::vector<zarv::platform::DerCertificate> certs;
    for (auto _ : state)
        store->Read(certs);
    state.counters["certificates"] = static_cast<double>(certs.size());
}
BENCHMARK(BM_RootStoreRead)->Unit(benchmark::kMillisecond);

void BM_TrustStoreFirstDecode(benchmark::State& state)
{
    auto& c = TheCloud();
    if (!c.skipReason.empty()) {
        state.SkipWithError(("skipped: " + c.skipReason).c_str());
        return;
    }
    for (auto _ : state) {
        CTrustStore trust(zarv::platform::MachineRootStore());
        X509_STORE_free(trust.Acquire());
    }
}
BENCHMARK(BM_TrustStoreFirstDecode)->Unit(benchmark::kMillisecond)->Iterations(5);

// The external IP check (URL parse, name lookup, query) against the bare query alone, to a cloud
// serving DNS on 127.0.0.2:53.
void BM_ExternalIpCheckVsBareQuery(benchmark::State& state)
{
    static std::unique_ptr<CZarvCloud> dnsCloud;
    static std::string skip;
    zarv::log::SetLogFilter(false);
    if (!dnsCloud && skip.empty()) {
        ZarvScenario s;
        ZarvListener dns;
        dns.protocol = ZarvListener::Protocol::Dns;
        dns.address = "127.0.0.2";
        dns.port = 53;
        s.listeners.push_back(dns);
        try {
            dnsCloud = std::make_unique<CZarvCloud>(s);
            dnsCloud->Start();
        } catch (const std::exception& e) {
            dnsCloud.reset();
            skip = std::string("skipped: cannot serve DNS on 127.0.0.2:53 (") + e.what() + ")";
        }
    }
    if (!dnsCloud) {
        state.SkipWithError(skip.c_str());
        return;
    }
    auto query = zarv::platform::CreateDnsQuery();
    CIPAddressCheckerDns checker("http://127.0.0.2/", query);
    double check = 0;
    double bare = 0;
    for (auto _ : state) {
        std::string address;
        std::string error;
        const auto t0 = Clock::now();
        checker.Check([&](const std::string& a, const std::string& e) {
            address = a;
            error = e;
        });
        const auto t1 = Clock::now();
        std::string direct;
        const uint32_t rc = query->QueryA("-.-", {"127.0.0.2"}, direct);
        const auto t2 = Clock::now();
        if (address.empty() || rc != 0) {
            state.SkipWithError(("the check failed: " + error).c_str());
            return;
        }
        check += std::chrono::duration<double, std::micro>(t1 - t0).count();
        bare += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    ReportPair(state, "check", check, "bare", bare);
}
BENCHMARK(BM_ExternalIpCheckVsBareQuery)->Unit(benchmark::kMicrosecond);

} // namespace
