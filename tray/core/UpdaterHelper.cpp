/*
 * Runs the updater executable on a single background worker. OnCheckUpdate queues a check, and a
 * zero exit code from it queues the installation. pending counts the runs that are queued or
 * running, so a new request is skipped until both are done. RunUpdater records the running process
 * in current under the mutex so that Stop, from any thread, can ask it to end. Stop sets stopping,
 * which every queueing and running step checks, and then stops the worker.
 */
#include "tray/core/UpdaterHelper.h"

#include "common/config/Logging.h"
#include "platform/TextConv.h"

using zarv::platform::ProcessControl;
using zarv::platform::ProcessOptions;
using zarv::platform::ProcessResult;

CUpdaterWorker::~CUpdaterWorker()
{
    Stop();
}

bool CUpdaterWorker::Post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped)
        return false;
    jobs.push_back(std::move(job));
    // The thread starts lazily and captures a shared pointer, so the worker lives as long as its
    // loop.
    if (!thread.joinable())
        thread = std::thread([self = shared_from_this()] { self->Loop(); });
    wake.notify_one();
    return true;
}

void CUpdaterWorker::Stop()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        jobs.clear();
        // The thread is taken out under the lock, so a later Post, already refused by stopped,
        // cannot race with its join.
        ending = std::move(thread);
    }
    wake.notify_all();
    // A job that calls Stop runs on the worker thread itself, which cannot join itself; that
    // thread is detached and ends once Loop sees stopped.
    if (ending.joinable() && ending.get_id() != std::this_thread::get_id())
        ending.join();
    else if (ending.joinable())
        ending.detach();
}

void CUpdaterWorker::Loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopped || !jobs.empty(); });
            // stopped is checked before a job is taken, so jobs left at the stop never run.
            if (stopped)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // The job runs without the lock, so Post and Stop are not held up by a long updater run.
        job();
    }
}

CUpdaterHelper::CUpdaterHelper(std::shared_ptr<zarv::platform::IProcessLauncher> launcher, std::string updaterPath,
                               std::chrono::milliseconds checkTimeLimit, std::chrono::milliseconds installTimeLimit)
    : launcher(std::move(launcher)), updaterPath(std::move(updaterPath)), checkTimeLimit(checkTimeLimit),
      installTimeLimit(installTimeLimit)
{
}

CUpdaterHelper::~CUpdaterHelper()
{
    Stop();
}

void CUpdaterHelper::OnCheckUpdate()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        // pending counts both the check and the installation it queues, so a request during the
        // installation is skipped as well.
        if (pending > 0) {
            ZLOG(info) << "Update check skipped: an updater run is in progress";
            return;
        }
        // Raised before queuing, so a second request that arrives before the job runs is already
        // skipped.
        ++pending;
    }
    std::weak_ptr<CUpdaterHelper> weak = weak_from_this();
    const bool queued = worker->Post([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->CheckNow() == 0) {
            // An exit code of 0 means the check found an update. RunAsync raises pending to 2
            // before this job's Finished lowers it, so the count never reaches 0 between the check
            // and the installation.
            self->RunAsync({"/silentall", "-nofreqcheck"}, [weak](uint32_t code, const std::wstring& output) {
                if (auto s = weak.lock())
                    s->OnUpdaterExit(code, output);
            });
        }
        self->Finished();
    });
    // A stopped worker drops the job, so the count is undone here.
    if (!queued)
        Finished();
}

uint32_t CUpdaterHelper::CheckNow()
{
    const Run run = RunUpdater({"/justcheck"}, checkTimeLimit);
    const auto& r = run.result;
    switch (r.end) {
    case ProcessResult::End::NotStarted:
        ZLOG(warning) << "Update check not possible: " << r.problem;
        break;
    case ProcessResult::End::TimedOut:
        ZLOG(warning) << "Update check killed, no update: " << r.problem;
        break;
    default:
        ZLOG(info) << "Update check exit code: " << run.exitCode;
        break;
    }
    return run.exitCode;
}

void CUpdaterHelper::RunAsync(const std::vector<std::string>& arguments, Completion completion)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        ++pending;
    }
    std::weak_ptr<CUpdaterHelper> weak = weak_from_this();
    const bool queued = worker->Post([weak, arguments, completion] {
        auto self = weak.lock();
        if (!self)
            return;
        const Run run = self->RunUpdater(arguments, self->installTimeLimit);
        // Only a run that did not start or timed out is logged here; the completion always gets
        // the exit code, which is kNoExitCode when there is none.
        if (run.result.end == ProcessResult::End::NotStarted || run.result.end == ProcessResult::End::TimedOut)
            ZLOG(warning) << "Updater run: " << run.result.problem;
        if (completion)
            completion(run.exitCode, zarv::text::Utf8ToWide(run.result.output));
        self->Finished();
    });
    if (!queued)
        Finished();
}

void CUpdaterHelper::OnUpdaterExit(uint32_t exitCode, const std::wstring& output)
{
    ZLOG(info) << "Updater exit code: " << exitCode << " output: " << zarv::text::WideToUtf8(output);
}

void CUpdaterHelper::Stop()
{
    std::shared_ptr<ProcessControl> running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        running = current;
    }
    if (running)
        running->RequestStop();
    worker->Stop();
}

int32_t CUpdaterHelper::UpdaterProcessId() const
{
    std::lock_guard<std::mutex> lock(mutex);
    const int pid = current ? current->Pid() : 0;
    // A process without a valid id (0 or less) is reported as none.
    return pid > 0 ? pid : -1;
}

CUpdaterHelper::Run CUpdaterHelper::RunUpdater(const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds timeLimit)
{
    Run run;
    auto control = std::make_shared<ProcessControl>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A run asked for after Stop never starts, and its exit code stays kNoExitCode.
        if (stopping) {
            run.result = ProcessResult::NotStarted(ECANCELED, "the tray is closing");
            return run;
        }
        // Recorded before the launch so that Stop can reach the process while Run waits for it.
        current = control;
    }
    // The updater path is argv[0], followed by the given arguments.
    std::vector<std::string> argv{updaterPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.capture = true;
    options.mergeStderr = true;
    options.outputLimit = kOutputLimit;
    options.timeLimit = timeLimit;
    options.control = control;
    // A stop request gets this grace period before the process is killed.
    options.stopGrace = std::chrono::milliseconds(5000);
    run.result = launcher->Run(argv, options);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared after the run so that UpdaterProcessId reports -1 again.
        current.reset();
    }
    // Only a normal exit yields a code; a kill, a timeout or a signal keeps kNoExitCode.
    if (run.result.end == ProcessResult::End::Exited)
        run.exitCode = static_cast<uint32_t>(run.result.exitCode);
    return run;
}

void CUpdaterHelper::Finished()
{
    std::lock_guard<std::mutex> lock(mutex);
    --pending;
}
