/*
 * Implements the host interface that the service receiver calls. It returns scripted values and
 * records each request. The Set methods swap whole shared objects under the lock, so a receiver
 * thread sees either the old object or the new one. The has flags make a component look absent.
 * With hasMonitor false there is no snapshot and RestartProbes answers false. With hasKeyWorker
 * false the key and retrieval calls answer false. With hasUserCreator false the hand-over answers
 * false. Retrievals are recorded even when the key worker is absent. Retries, probe restarts and
 * keys given to the creator count only when their component is present.
 */
#pragma once
// The service object as the service receiver sees it, with a scripted snapshot and location
// key and a record of what the receiver asked of it. Safe from any thread.
#include "service/redirect/ServiceReceiver.h"

#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class FakeReceiverHost : public IServiceReceiverHost {
public:
    // Script. Components are present unless switched off.
    void SetSnapshot(bool connected, const std::string& externalIp, AdapterMap adapters)
    {
        // A new object is made on each call, so a snapshot already handed to the receiver never
        // changes under it.
        auto s = std::make_shared<CNetworkDynamicInfo>();
        s->connected = connected;
        s->externalIp = externalIp;
        s->adapters = std::move(adapters);
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_ = s;
    }
    void SetKey(const std::string& key, int status = 200, const std::string& server = "cloud.test")
    {
        auto k = std::make_shared<CLocationKey>();
        k->key = key;
        k->statusCode = status;
        k->server = server;
        std::lock_guard<std::mutex> lock(mutex_);
        key_ = k;
    }
    void SetParts(CSettingsPtr settings, CEventExecuteThreadPtr executor)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = std::move(settings);
        executor_ = std::move(executor);
    }
    bool hasMonitor = true, hasKeyWorker = true, hasUserCreator = true;

    // Record.
    struct Calls {
        std::vector<std::string> retrievals; // external IPs handed to the key worker
        int retriesWithPreviousIp = 0;
        int probeRestarts = 0;
        std::vector<CLocationKeyPtr> keysToCreator;
        std::vector<uint32_t> logons;
    };
    // Returns a copy taken under the lock.
    Calls calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    CSettingsPtr GetSettings() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }
    CNetworkDynamicInfoPtr GetNetworkSnapshot() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return hasMonitor ? snapshot_ : nullptr;
    }
    bool GetCurrentLocationKey(CLocationKeyPtr& key) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The key is handed out even when hasKeyWorker is false. Only the return value shows that
        // the worker is absent.
        key = key_;
        return hasKeyWorker;
    }
    int EvaluateCondition(const CNetworkDynamicInfoPtr& snapshot, const CLocationKeyPtr& key) override
    {
        // This takes no lock of its own because GetSettings locks the non-recursive mutex_.
        // Locking here as well would deadlock.
        return ::EvaluateCondition(GetSettings(), snapshot, key);
    }
    CEventExecuteThreadPtr GetEventExecutor() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return executor_;
    }
    bool RetrieveLocationKey(const std::string& externalIp) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.retrievals.push_back(externalIp);
        return hasKeyWorker;
    }
    bool RetrieveLocationKeyWithPreviousIp() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // This counts only when the key worker is present, unlike retrievals.
        calls_.retriesWithPreviousIp += hasKeyWorker ? 1 : 0;
        return hasKeyWorker;
    }
    bool RestartProbes() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.probeRestarts += hasMonitor ? 1 : 0;
        return hasMonitor;
    }
    bool GiveLocationKeyToUserCreator(const CLocationKeyPtr& key) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hasUserCreator)
            calls_.keysToCreator.push_back(key);
        return hasUserCreator;
    }
    void OnLogon(uint32_t sessionId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logons are always recorded, because no component flag applies to them.
        calls_.logons.push_back(sessionId);
    }

private:
    std::mutex mutex_; // guards everything the receiver may read or record concurrently
    CSettingsPtr settings_;
    CEventExecuteThreadPtr executor_;
    CNetworkDynamicInfoPtr snapshot_;
    CLocationKeyPtr key_;
    Calls calls_;
};

} // namespace zarv::test
