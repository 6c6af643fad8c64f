/*
 * Builds the two ready-made ProcessResult forms and guards a ProcessControl's shared state with
 * its mutex. The launcher records the pid and wake callback with Started and clears them with
 * Ended, while any thread may read the pid or request a stop.
 */
#include "platform/ProcessLauncher.h"

#include <system_error>

namespace zarv::platform {

ProcessResult ProcessResult::Exited(int code, std::string output)
{
    ProcessResult r;
    r.exitCode = code;
    r.output = std::move(output);
    return r;
}

ProcessResult ProcessResult::NotStarted(int error, const std::string& what)
{
    ProcessResult r;
    r.end = End::NotStarted;
    r.exitCode = -1;
    r.error = error;
    r.problem = what + ": " + std::system_category().message(error);
    return r;
}

void ProcessControl::RequestStop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_)
        return;
    stop_ = true;
    // The wake runs under the lock, so Ended cannot clear it mid-call; a stop asked before Started
    // only sets the flag.
    if (wake_)
        wake_();
}

bool ProcessControl::StopRequested() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

int ProcessControl::Pid() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_;
}

void ProcessControl::Started(int pid, std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pid_ = pid;
    wake_ = std::move(wake);
}

void ProcessControl::Ended()
{
    std::lock_guard<std::mutex> lock(mutex_);
    pid_ = 0;
    wake_ = nullptr;
}

} // namespace zarv::platform
