#pragma once
// Fakes for the probe tests: settings held in memory, an owner that records what it hears,
// checkers that answer as the test says.
#include "common/config/Settings.h"
#include "service/network/ProbeShell.h"
#include "service/reach/IPAddressChecker.h"
#include "service/reach/InternetAccessChecker.h"

#include <boost/asio/error.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

inline CSettingsPtr ProbeSettings(const std::map<std::string, std::string>& values)
{
    auto settings = std::make_shared<CSettings>(L"/nonexistent/config.ini");
    CSettings::Tree tree;
    for (const auto& [key, value] : values)
        tree.put(std::string(zarv::keys::kApplicationSection) + "." + key, value);
    settings->SetTree(tree);
    return settings;
}

// Waits (bounded) until `done` holds; the lock is held while it is tested.
template <class Pred>
bool WaitFor(std::mutex& m, std::condition_variable& cv, Pred done, std::chrono::seconds limit = std::chrono::seconds(30))
{
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, done);
}

class RecordingProbeOwner : public IProbeOwner {
public:
    void OnConnectionChanged(bool connected) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        connection.push_back(connected);
        changed.notify_all();
    }
    void OnExternalIpChanged(const std::string& address) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        addresses.push_back(address);
        changed.notify_all();
    }

    std::mutex mutex; // guards the two lists
    std::condition_variable changed;
    std::vector<bool> connection;
    std::vector<std::string> addresses;
};

// A connection checker whose checks never end by themselves: only a cancel ends one, with
// "operation aborted", as the real checker's cancel does.
class HangingAccessChecker : public IInternetAccessChecker {
public:
    Cancel Check(Callback callback) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++launched;
        auto pending = std::make_shared<Callback>(std::move(callback));
        changed.notify_all();
        return [this, pending] {
            Callback cb;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!*pending)
                    return;
                cb = std::move(*pending);
                *pending = nullptr;
                ++cancelled;
                changed.notify_all();
            }
            cb(false, boost::asio::error::operation_aborted);
        };
    }

    std::mutex mutex; // guards the counts and the pending callbacks
    std::condition_variable changed;
    int launched = 0;
    int cancelled = 0;
};

} // namespace zarv::test
