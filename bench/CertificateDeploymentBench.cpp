// DeployCertificate for 1 and 10 Firefox profiles of `nobody` (profile list read and checked,
// certutil into sql and dbm as the user) against the same certutil command lines run directly,
// as the same user, in the same iterations. Needs root and certutil; skipped otherwise.
#include "common/config/Logging.h"
#include "platform/linux/ProcessLauncher.h"
#include "service/provision/CertificateDeployment.h"

#include "support/CertMachine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void BM_DeployCertificateVsBareCertutil(benchmark::State& state)
{
    zarv::log::SetLogFilter(false);
    const int count = static_cast<int>(state.range(0));
    zarv::test::CertMachine m;
    if (!m.skip.empty()) {
        state.SkipWithError(("skipped: " + m.skip).c_str());
        return;
    }
    std::string list;
    std::vector<fs::path> folders;
    for (int i = 0; i < count; ++i) {
        const std::string name = "Profiles/p" + std::to_string(i);
        folders.push_back(m.firefox / name);
        list += "[Profile" + std::to_string(i) + "]\nName=p" + std::to_string(i) + "\nIsRelative=1\nPath=" + name + "\n\n";
        if (!zarv::test::MakeFoldersAs(folders.back(), m.nobody)) {
            state.SkipWithError("cannot make the profile folders");
            return;
        }
    }
    if (!zarv::test::WriteFileAs(m.firefox / "profiles.ini", list, m.nobody)) {
        state.SkipWithError("cannot write profiles.ini");
        return;
    }
    zarv::platform::CProcessLauncher launcher;
    // The same options a deployment gives each run.
    zarv::platform::ProcessOptions options;
    options.capture = true;
    options.timeLimit = kCertutilTimeLimit;
    options.outputLimit = 4096;
    options.runAs = m.nobody;
    // The first run makes the databases; every measured run imports into existing ones.
    if (DeployCertificate(m.record, launcher) != 0) {
        state.SkipWithError("the first deployment failed");
        return;
    }
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int failed = DeployCertificate(m.record, launcher);
        const auto t1 = Clock::now();
        bool ok = true;
        for (const auto& folder : folders)
            for (const char* prefix : {"sql", "dbm"})
                ok = launcher.Run(CertutilCommand(m.record, prefix, folder.string()), options).Succeeded() && ok;
        const auto t2 = Clock::now();
        if (failed != 0 || !ok) {
            state.SkipWithError(failed != 0 ? "a deployment run failed" : "a bare certutil run failed");
            return;
        }
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        bare += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["profiles"] = count;
    state.counters["deploy_ms"] = ours / n;
    state.counters["bare_certutil_ms"] = bare / n;
    state.counters["deploy_per_bare"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_DeployCertificateVsBareCertutil)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace
