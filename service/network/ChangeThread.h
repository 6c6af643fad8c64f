#pragma once
// A thread that waits on one change source and hands each batch on, once per wake-up. A failed
// wait is reported, and the source opened anew after a pause. Start and Stop run on the owner's
// thread; Stop cancels the wait and the pause and joins, so nothing runs after it returns.
#include "platform/NetworkChanges.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CChangeThread {
public:
    using Handler = std::function<void(const zarv::platform::NetworkChangeBatch&)>;
    // A failed open or wait: its Windows code and, for an open, the reason.
    using Failed = std::function<void(uint32_t code, const std::string& error)>;

    // `subscribed` runs on the thread each time the source was opened, before its first wait.
    CChangeThread(std::shared_ptr<zarv::platform::INetworkChanges> changes, uint32_t groups, std::chrono::milliseconds pause,
                  std::function<void()> subscribed, Handler handler, Failed failed);
    ~CChangeThread(); // Stop
    CChangeThread(const CChangeThread&) = delete;
    CChangeThread& operator=(const CChangeThread&) = delete;

    // Starts the thread unless it runs already.
    void Start();
    void Stop();

private:
    void Run();

    const std::shared_ptr<zarv::platform::INetworkChanges> changes_;
    const uint32_t groups_;
    const std::chrono::milliseconds pause_;
    const std::function<void()> subscribed_;
    const Handler handler_;
    const Failed failed_;
    std::mutex mutex_; // guards running_ and source_, and wakes a pause
    std::condition_variable wake_;
    bool running_ = false;
    std::shared_ptr<zarv::platform::INetworkChangeSource> source_;
    std::thread thread_;
};
