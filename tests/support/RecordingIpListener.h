#pragma once
// An internal IP listener that records every list it hears. Calls come from any thread.
#include "service/network/InternalIpCapturer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class RecordingIpListener : public InternalIPChangeListener {
public:
    using Ips = std::vector<std::string>;

    void OnInternalIpChanged(const Ips& ips) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lists.push_back(ips);
        changed.notify_all();
    }
    // Waits (at most `limit`) until `done` holds for the lists so far.
    template <class Pred>
    bool WaitFor(Pred done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done(lists); });
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lists.size();
    }

    std::mutex mutex; // guards lists
    std::condition_variable changed;
    std::vector<Ips> lists;
};

} // namespace zarv::test
