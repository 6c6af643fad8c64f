// The configuration watch on real inotify: how long from a save's rename to OnSettingsChanged,
// and what a burst of changes in the watched folder does to delivery.
#include "common/config/Logging.h"
#include "common/config/Settings.h"
#include "service/provision/DirectoryChangeHandlerService.h"
#include "service/provision/DirectoryChangeWatcher.h"
#include "support/ConfigWatchFakes.h"
#include "support/RecordingReceiver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each process gets its own folder under the temp directory, named by its pid, with `name` below
// it. create_directories also succeeds when the folder already exists, so the burst bench can ask
// for "burst" again in each iteration.
fs::path ScratchFolder(const std::string& name)
{
    const auto dir = fs::temp_directory_path() / ("zarv-bench-" + std::to_string(::getpid())) / name;
    fs::create_directories(dir);
    return dir;
}

// Times one save of config.ini until the owner's receiver hears the settings change. The owner's
// running settings and the saving CSettings open the same file, and the watch listens only for
// that name.
void BM_SaveToSettingsChanged(benchmark::State& state)
{
    zarv::log::SetLogFilter(false);
    zarv::log::SetLowestEnabled(zarv::log::warning); // a save logs every setting at info
    const fs::path folder = ScratchFolder("latency");
    const std::wstring config = (folder / "config.ini").wstring();
    auto owner = std::make_shared<zarv::test::FakeConfigWatchOwner>();
    auto signal = std::make_shared<zarv::test::RecordingReceiver>();
    owner->receivers->Append(signal);
    owner->running = std::make_shared<CSettings>(config);
    CDirectoryChangeWatcher watcher(false, 8);
    watcher.AddWatch(folder.wstring(), std::make_shared<CDirectoryChangeHandlerService>(owner), L"config.ini");
    CSettings s(config);
    std::vector<double> micros;
    int n = 0;
    for (auto _ : state) {
        // Each save writes a value the last one did not have: K0, then K1, and so on.
        s.SetLocationKey("K" + std::to_string(n));
        const auto start = Clock::now();
        s.Save();
        // n counts the saves so far, so the wait is for the n-th delivery in total. The third
        // iteration waits until three have been recorded.
        if (!signal->WaitForSettings(static_cast<std::size_t>(++n))) {
            state.SkipWithError("no delivery within 10 s");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        // Index size/2 is the upper middle. With 300 samples that is micros[150].
        state.counters["median_us"] = micros[micros.size() / 2];
        // With 300 samples, 300*99/100 = 297, so the figure is micros[297]. The min keeps a single
        // sample at index 0.
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_SaveToSettingsChanged)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Keeps each reported path once in names, counts every call, and wakes any waiter on each call.
class Counter : public CDirectoryChangeHandler {
public:
    void HandleModified(const std::wstring& path) override
    {
        std::lock_guard<std::mutex> hold(lock);
        names.insert(path);
        ++calls;
        changed.notify_all();
    }
    std::mutex lock; // guards names, calls
    std::condition_variable changed;
    std::set<std::wstring> names;
    // Exceeds names.size() when the same file is reported more than once.
    long calls = 0;
};

// Creates 10000 files in a watched folder as fast as one thread can, then reports how many
// distinct names reached the handler, how many never did, and how long that took.
void BM_BurstOf10000Changes(benchmark::State& state)
{
    const int kChanges = 10000;
    for (auto _ : state) {
        // Each iteration uses a fresh folder and removes it at the end, so the names counted are
        // only this burst's.
        const fs::path folder = ScratchFolder("burst");
        CDirectoryChangeWatcher watcher(false, 8);
        auto counter = std::make_shared<Counter>();
        watcher.AddWatch(folder.wstring(), counter, L"");
        const auto start = Clock::now();
        // The temporary stream creates the file, writes the number and closes it, all within the
        // statement.
        for (int i = 0; i < kChanges; ++i)
            std::ofstream(folder / ("f" + std::to_string(i))) << i;
        {
            // Done when every name arrived, or nothing more came for a second.
            std::unique_lock<std::mutex> hold(counter->lock);
            // seen holds the count before each wait. If a one-second wait adds no name, the loop
            // gives up.
            std::size_t seen = 0;
            while (counter->names.size() < static_cast<std::size_t>(kChanges)) {
                seen = counter->names.size();
                counter->changed.wait_for(hold, std::chrono::seconds(1));
                if (counter->names.size() == seen)
                    break;
            }
        }
        // When names were lost, this time includes the final quiet second.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::lock_guard<std::mutex> hold(counter->lock);
        state.counters["delivered"] = static_cast<double>(counter->names.size());
        // For example, 9800 names delivered gives 200 lost.
        state.counters["lost"] = static_cast<double>(kChanges - static_cast<long>(counter->names.size()));
        state.counters["calls"] = static_cast<double>(counter->calls);
        state.counters["ms"] = ms;
        fs::remove_all(folder);
    }
}
BENCHMARK(BM_BurstOf10000Changes)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
