/*
 * Times two settings operations on INI files it generates in a per-process temporary folder: a
 * full Load of ten sections of twenty keys each, and IsBypassAddress against a list of 1000
 * address ranges, for an address that falls outside all of them. Each benchmark writes its file,
 * closes it, builds the settings object, times only the call, and then removes the whole folder.
 */
#include "common/config/Logging.h"
#include "common/config/Settings.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

std::filesystem::path ScratchFile(const std::string& name)
{
    // The process id in the folder name keeps simultaneous runs apart; the folder is created if
    // missing and shared by both benchmarks.
    auto dir = std::filesystem::temp_directory_path() / ("zarv-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

void BM_SettingsLoad200Keys(benchmark::State& state)
{
    zarv::log::SetLogFilter(false);
    const auto path = ScratchFile("load200.ini");
    {
        // The inner scope closes the stream, so the file is flushed before CSettings reads it.
        std::ofstream out(path);
        for (int section = 0; section < 10; ++section) {
            out << "[Section" << section << "]\n";
            for (int key = 0; key < 20; ++key)
                out << "Key" << key << "=value-" << section << "-" << key << "\n";
        }
    }
    CSettings settings(path.wstring());
    for (auto _ : state)
        benchmark::DoNotOptimize(settings.Load(false));
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_SettingsLoad200Keys);

void BM_IsBypassAddress1000Ranges(benchmark::State& state)
{
    zarv::log::SetLogFilter(false);
    const auto path = ScratchFile("bypass.ini");
    {
        std::ofstream out(path);
        out << "[BypassIPs]\nIPList=";
        for (int i = 0; i < 1000; ++i)
            out << (i ? "," : "") << "10." << i / 250 << "." << i % 250 << ".1-10." << i / 250 << "." << i % 250 << ".9";
        out << "\n";
    }
    auto settings = std::make_shared<CSettings>(path.wstring());
    settings->Load(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(IsBypassAddress(settings, "192.168.77.1")); // no match: every entry is tried
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_IsBypassAddress1000Ranges);

} // namespace
