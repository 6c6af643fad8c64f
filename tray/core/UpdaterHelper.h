#pragma once
// Runs the product updater beside the tray executable: on request a silent check ("/justcheck",
// exit code 0 means an update is there) and, after such a check, the unattended installation
// ("/silentall -nofreqcheck"). Every run happens on the helper's worker thread, never on the UI
// thread, one at a time: a request while a run is queued or running is skipped. Each run has a
// time limit; Stop ends the run in progress (SIGTERM, then SIGKILL after 5 s) and the worker.
// Public operations are safe from any thread; completions run on the worker.
#include "platform/ProcessLauncher.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One background thread that runs queued jobs in order; a stop drops what is still queued.
// Safe from any thread. The thread holds the worker while it runs, so a job may release the last
// outside reference (Stop from a job then lets the thread end by itself).
class CUpdaterWorker : public std::enable_shared_from_this<CUpdaterWorker> {
public:
    CUpdaterWorker() = default;
    ~CUpdaterWorker();
    CUpdaterWorker(const CUpdaterWorker&) = delete;
    CUpdaterWorker& operator=(const CUpdaterWorker&) = delete;

    // False once stopped (the job is dropped). The thread starts with the first job.
    bool Post(std::function<void()> job);
    void Stop();

private:
    void Loop();

    std::mutex mutex; // guards jobs, stopped and thread's start
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopped = false;
    std::thread thread;
};

class CUpdaterHelper : public std::enable_shared_from_this<CUpdaterHelper> {
public:
    using Completion = std::function<void(uint32_t exitCode, const std::wstring& output)>;

    static constexpr uint32_t kNoExitCode = 4294967295u; // not started, killed or ended by a signal
    static constexpr std::size_t kOutputLimit = 16 * 1024;

    CUpdaterHelper(std::shared_ptr<zarv::platform::IProcessLauncher> launcher, std::string updaterPath,
                   std::chrono::milliseconds checkTimeLimit, std::chrono::milliseconds installTimeLimit);
    ~CUpdaterHelper();
    CUpdaterHelper(const CUpdaterHelper&) = delete;
    CUpdaterHelper& operator=(const CUpdaterHelper&) = delete;

    // The service asked for an update check: a check on the worker, then the installation when
    // the check found an update. Skipped, with an info record, while a run is queued or running.
    void OnCheckUpdate();

    // The check run, waited for on the calling thread within the check time limit. Its exit
    // code; kNoExitCode when it could not start, was killed or ended by a signal.
    uint32_t CheckNow();

    // Queues a run with these arguments on the worker and returns at once; `completion` gets
    // its exit code and output there.
    void RunAsync(const std::vector<std::string>& arguments, Completion completion);

    // The completion of the installation run: logs its result.
    void OnUpdaterExit(uint32_t exitCode, const std::wstring& output);

    // Ends a run in progress, drops queued ones and joins the worker. No run starts afterwards.
    void Stop();

    // The process id of the updater running now; -1 when none runs.
    int32_t UpdaterProcessId() const;

private:
    struct Run {
        uint32_t exitCode = kNoExitCode;
        zarv::platform::ProcessResult result;
    };
    Run RunUpdater(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit);
    void Finished();

    const std::wstring exeName = L"ZARVUpdater";
    const std::shared_ptr<zarv::platform::IProcessLauncher> launcher;
    const std::string updaterPath;
    const std::chrono::milliseconds checkTimeLimit;
    const std::chrono::milliseconds installTimeLimit;
    std::shared_ptr<CUpdaterWorker> worker = std::make_shared<CUpdaterWorker>();

    mutable std::mutex mutex; // guards current, pending and stopping
    std::shared_ptr<zarv::platform::ProcessControl> current; // the run in progress
    int pending = 0;       // runs queued or running
    bool stopping = false;
};
