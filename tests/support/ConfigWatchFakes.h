#pragma once
// A change receiver that keeps the settings objects it is offered, and a configuration-watch
// owner made of fixed parts, for driving the configuration watch in tests and benchmarks.
#include "service/provision/DirectoryChangeHandlerService.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zarv::test {

class SettingsRecorder : public CChangeReceiver {
public:
    void OnAdaptersChanged(const AdapterMap&, const AdapterMap&) override {}
    void OnExternalIpChanged(const std::string&) override {}
    void OnConnectionChanged(bool) override {}
    void OnLocationKeyChanged(const CLocationKeyPtr&) override {}
    void OnWlanNotification(const WlanNotification&) override {}
    void OnSessionEvent(uint32_t, const std::optional<uint32_t>&) override {}
    void OnSettingsChanged(const CSettingsPtr& settings) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        received_.push_back(settings);
        changed_.notify_all();
    }

    // Waits until `count` objects have arrived; false when they did not within `patience`.
    bool WaitFor(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, patience, [&] { return received_.size() >= count; });
    }
    std::vector<CSettingsPtr> Received()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }

private:
    std::mutex lock_; // guards received_
    std::condition_variable changed_;
    std::vector<CSettingsPtr> received_;
};

class FakeConfigWatchOwner : public IConfigWatchOwner {
public:
    CSettingsPtr RunningSettings() override { return running; }
    CChangedObserverPtr ChangeReceivers() override { return receivers; }
    CSettingsPtr running;
    CChangedObserverPtr receivers = std::make_shared<CChangedObserver>();
};

} // namespace zarv::test
