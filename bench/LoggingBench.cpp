// Records per second through the whole logging path: filter, formatting, one flushed append
// per record into a day file in a temporary folder.
#include "common/config/Logging.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class ScratchLog {
public:
    ScratchLog() : dir_(fs::temp_directory_path() / ("zarv-logbench-" + std::to_string(::getpid())))
    {
        fs::remove_all(dir_);
        zarv::log::InitLogging(dir_.wstring());
    }
    ~ScratchLog()
    {
        zarv::log::ShutdownLogging();
        fs::remove_all(dir_);
    }

private:
    fs::path dir_;
};

void BM_LogRecordFlushed(benchmark::State& state)
{
    ScratchLog log;
    zarv::log::SetLogFilter(false);
    const std::string path = "/var/lib/Ostrel Cloud Zarv/config.ini";
    long i = 0;
    for (auto _ : state)
        ZLOG(info) << "Loading config file : " << path << " attempt " << ++i;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordFlushed)->UseRealTime();

void BM_LogRecordFlushedFourThreads(benchmark::State& state)
{
    static ScratchLog* log = nullptr;
    if (state.thread_index() == 0)
        log = new ScratchLog();
    long i = 0;
    for (auto _ : state)
        ZLOG(info) << "Worker record " << ++i;
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete log;
        log = nullptr;
    }
}
BENCHMARK(BM_LogRecordFlushedFourThreads)->Threads(4)->UseRealTime();

// A debug record while LogDebug is off: the cost every disabled call site pays.
void BM_LogRecordFiltered(benchmark::State& state)
{
    ScratchLog log;
    zarv::log::SetLogFilter(false);
    long i = 0;
    for (auto _ : state)
        ZLOG(debug) << "Destruction: " << ++i;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordFiltered);

} // namespace
