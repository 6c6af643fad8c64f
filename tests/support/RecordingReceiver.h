#pragma once
// A change receiver that records every call, for tests of publishers (location key worker,
// probes). Calls come from any thread; readers take copies. Each call is one line:
//   "adapters <added>/<removed>", "ip <address>", "connected", "disconnected",
//   "key <key>|<status>|<detail>|<server>" or "key null", "wlan", "settings",
//   "session <event> <id or ->".
#include "service/redirect/ChangeReceiver.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class RecordingReceiver : public CChangeReceiver {
public:
    void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed) override
    {
        Note("adapters " + std::to_string(added.size()) + "/" + std::to_string(removed.size()));
    }
    void OnExternalIpChanged(const std::string& address) override { Note("ip " + address); }
    void OnConnectionChanged(bool connected) override { Note(connected ? "connected" : "disconnected"); }
    void OnLocationKeyChanged(const CLocationKeyPtr& key) override
    {
        Note(key ? "key " + key->key + "|" + std::to_string(key->statusCode) + "|" + key->detail + "|" + key->server
                 : std::string("key null"),
             key);
    }
    void OnWlanNotification(const WlanNotification&) override { Note("wlan"); }
    void OnSettingsChanged(const CSettingsPtr& settings) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            settings_.push_back(settings);
        }
        Note("settings");
    }
    void OnSessionEvent(uint32_t eventType, const std::optional<uint32_t>& sessionId) override
    {
        Note("session " + std::to_string(eventType) + " " + (sessionId ? std::to_string(*sessionId) : "-"));
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The keys handed to OnLocationKeyChanged, in order.
    std::vector<CLocationKeyPtr> Keys() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    // The objects handed to OnSettingsChanged, in order.
    std::vector<CSettingsPtr> Settings() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }
    // Waits, at most `limit`, until `count` settings objects have come; whether they did.
    bool WaitForSettings(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return settings_.size() >= count; });
    }
    // Calls whose line starts with `prefix`.
    size_t Count(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& c : calls_)
            n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    // Waits until `done` holds for the calls so far, at most `limit`; whether it held.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(calls_); });
    }

private:
    void Note(std::string line, const CLocationKeyPtr& key = nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::move(line));
            if (calls_.back().rfind("key ", 0) == 0)
                keys_.push_back(key);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_; // guards calls_, keys_ and settings_
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<CLocationKeyPtr> keys_;
    std::vector<CSettingsPtr> settings_;
};

} // namespace zarv::test
