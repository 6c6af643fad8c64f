#pragma once
// The UI thread's queue for the tests: tasks wait until the test runs them on its own thread.
#include "tray/core/UiQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace zarv::test {

class FakeUiQueue : public IUiQueue {
public:
    void Post(std::function<void()> task) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_)
            return;
        tasks_.push_back(std::move(task));
        ++posted_;
        changed_.notify_all();
    }

    // Runs the tasks queued now (and those they post), on the calling thread. The count run.
    int RunPending()
    {
        int ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (tasks_.empty())
                    return ran;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
            ++ran;
        }
    }

    // Waits, at most 10 s, until `count` tasks have been posted in all; whether they were.
    bool WaitForPosted(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return posted_ >= count; });
    }

    // Waits until `count` tasks were posted, then runs what is queued. Whether they came.
    bool RunWhenPosted(int count)
    {
        const bool came = WaitForPosted(count);
        RunPending();
        return came;
    }

    int Posted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }

    // The UI loop is over: later tasks are dropped.
    void End()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        tasks_.clear();
    }

private:
    std::mutex mutex_; // guards tasks_, posted_ and ended_
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    int posted_ = 0;
    bool ended_ = false;
};

} // namespace zarv::test
