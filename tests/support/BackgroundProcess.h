#pragma once
// A program a test keeps running beside it (a display server, a tray host, the tray itself),
// run through the process launcher on a thread of its own and ended with a stop request:
// SIGTERM, then SIGKILL after the grace. Its output is captured (bounded). Used by one thread.
#include "platform/linux/ProcessLauncher.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {

class BackgroundProcess {
public:
    BackgroundProcess(std::vector<std::string> argv, std::chrono::milliseconds grace = std::chrono::seconds(3))
        : argv_(std::move(argv))
    {
        platform::ProcessOptions options;
        options.capture = true;
        options.outputLimit = 256 * 1024;
        options.control = control_;
        options.stopGrace = grace;
        std::promise<platform::ProcessResult> promise;
        result_ = promise.get_future();
        thread_ = std::thread([argv = argv_, options, p = std::move(promise)]() mutable {
            p.set_value(platform::CProcessLauncher().Run(argv, options));
        });
    }
    ~BackgroundProcess() { Stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // The pid once it runs (waits at most 10 s); 0 when it never started or has ended.
    int Pid() const
    {
        for (int i = 0; i < 1000 && control_->Pid() == 0 && !Ended(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return control_->Pid();
    }
    bool Ended() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Whether it ended by itself within `limit`.
    bool WaitForEnd(std::chrono::milliseconds limit) const
    {
        return result_.wait_for(limit) == std::future_status::ready;
    }
    // Ends it (if it still runs) and gives how it ended.
    const platform::ProcessResult& Stop()
    {
        if (thread_.joinable()) {
            control_->RequestStop();
            thread_.join();
            final_ = result_.get();
        }
        return final_;
    }
    const std::vector<std::string>& Argv() const { return argv_; }

private:
    std::vector<std::string> argv_;
    std::shared_ptr<platform::ProcessControl> control_ = std::make_shared<platform::ProcessControl>();
    std::future<platform::ProcessResult> result_;
    std::thread thread_;
    platform::ProcessResult final_;
};

} // namespace zarv::test
