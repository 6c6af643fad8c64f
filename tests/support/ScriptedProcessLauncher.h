#pragma once
// A process launcher whose runs answer from a script, for code that runs helper programs on a
// thread of its own: a run may end at once or hang until its control asks it to stop (then it
// ends as if by SIGTERM; after 10 s it gives up as timed out, so no test hangs). Records every
// call. Safe from any thread.
#include "platform/ProcessLauncher.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class ScriptedProcessLauncher : public platform::IProcessLauncher {
public:
    struct Step {
        platform::ProcessResult result; // how a run that does not hang ends
        bool hang = false;              // runs until stopped
    };
    struct Call {
        std::vector<std::string> argv;
        platform::ProcessOptions options;
    };

    // Answers a command line; default: exit code 0, no output.
    std::function<Step(const std::vector<std::string>&)> script;

    platform::ProcessResult Run(const std::vector<std::string>& argv, const platform::ProcessOptions& options) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({argv, options});
            changed_.notify_all();
        }
        const auto& control = options.control;
        if (control && control->StopRequested())
            return platform::ProcessResult::NotStarted(ECANCELED, "not starting " + argv[0]);
        const Step step = script ? script(argv) : Step{};
        if (step.result.end == platform::ProcessResult::End::NotStarted)
            return step.result;
        const int pid = nextPid_++;
        auto stopSeen = std::make_shared<bool>(false);
        if (control) {
            control->Started(pid, [this, stopSeen] {
                std::lock_guard<std::mutex> lock(mutex_);
                *stopSeen = true;
                changed_.notify_all();
            });
        }
        platform::ProcessResult result = step.result;
        if (step.hang) {
            if (control && control->StopRequested()) {
                std::lock_guard<std::mutex> lock(mutex_);
                *stopSeen = true;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            ++hanging_;
            changed_.notify_all();
            if (changed_.wait_for(lock, std::chrono::seconds(10), [&] { return *stopSeen; })) {
                result = {};
                result.end = platform::ProcessResult::End::Signaled;
                result.signal = SIGTERM;
                result.exitCode = 128 + SIGTERM;
                ++stopped_;
            } else {
                result = {};
                result.end = platform::ProcessResult::End::TimedOut;
                result.exitCode = -1;
                result.problem = "never stopped";
            }
            --hanging_;
        }
        if (control)
            control->Ended();
        return result;
    }

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The arguments after the program of every call, joined with spaces.
    std::vector<std::string> Arguments()
    {
        std::vector<std::string> out;
        for (const auto& c : Calls()) {
            std::string line;
            for (std::size_t i = 1; i < c.argv.size(); ++i)
                line += (i > 1 ? " " : "") + c.argv[i];
            out.push_back(line);
        }
        return out;
    }
    // Waits, at most 10 s, until `count` calls were made.
    bool WaitForCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    }
    // Waits, at most 10 s, until a run hangs.
    bool WaitForHanging()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return hanging_ > 0; });
    }
    int Stopped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }
    static constexpr int kFirstPid = 4242;

private:
    std::mutex mutex_; // guards calls_, hanging_, stopped_ and the stop flags
    std::condition_variable changed_;
    std::vector<Call> calls_;
    int hanging_ = 0;
    int stopped_ = 0;
    std::atomic<int> nextPid_{kFirstPid};
};

} // namespace zarv::test
