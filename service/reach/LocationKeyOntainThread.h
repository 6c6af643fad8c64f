#pragma once
// The location key worker: retrieves the key for the current external address whenever it
// changes or the location settings do, retries failed exchanges, never sends a bypassed address,
// saves a new key to the settings and publishes every change of the current key.
//
// Threads: retrievals, the retrieval timer and the receivers' calls run on the worker thread;
// the triggers, GetLocationKey, Stop and Join are safe from any thread. OnExternalIpChanged
// waits while a retrieval runs (at most about the exchange limit). Locks: the IP mutex is taken
// before the key mutex; receivers are called with no key mutex held.
#include "common/config/Settings.h"
#include "common/net/LocationKey.h"
#include "platform/RootStore.h"
#include "service/reach/HttpClient.h"
#include "service/reach/LocationKeyObtain.h"
#include "service/redirect/ChangedObserver.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class CLocationKeyOntainThread {
public:
    static constexpr std::chrono::milliseconds kRetryDelay{3000};
    static constexpr std::chrono::milliseconds kExchangeLimit{10000};

    explicit CLocationKeyOntainThread(CSettingsPtr settings, std::chrono::milliseconds retryDelay = kRetryDelay,
                                      std::chrono::milliseconds exchangeLimit = kExchangeLimit,
                                      std::shared_ptr<zarv::platform::IRootStore> roots =
                                          zarv::platform::MachineRootStore());
    ~CLocationKeyOntainThread(); // Stop, then Join
    CLocationKeyOntainThread(const CLocationKeyOntainThread&) = delete;
    CLocationKeyOntainThread& operator=(const CLocationKeyOntainThread&) = delete;

    // Assigned once by the service object before Start.
    void SetReceivers(CChangedObserverPtr observer) { receivers = std::move(observer); }

    // Starts the worker if it is not running, then forgets the current key and address.
    void Start();
    void OnExternalIpChanged(const std::string& address);
    void StartRetrievingWithPreviousIp();
    CLocationKeyPtr GetLocationKey();

    // Cancels a running exchange and ends the worker; a retrieval under way when Stop comes
    // publishes nothing more. Does not wait; Join does. Not restarted afterwards.
    void Stop();
    void Join();

private:
    // Posts a change of the timer to the worker thread, the only one that touches it.
    void PostArm(std::chrono::milliseconds delay, bool retry);
    void Arm(std::chrono::milliseconds delay, bool retry);
    void RetrieveNow(bool retry);
    void Publish(const CLocationKeyPtr& key);
    bool IsStopping();

    HttpClientPtr client;
    CChangedObserverPtr receivers;
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread worker;
    boost::asio::steady_timer timer{io};
    CSettingsPtr settings;
    boost::shared_mutex keyMutex; // guards currentKey
    boost::shared_mutex ipMutex;  // guards currentIp; held shared through a whole retrieval
    std::string currentIp;
    CLocationKeyPtr currentKey = std::make_shared<CLocationKey>();
    const std::chrono::milliseconds retryDelay;
    const std::chrono::milliseconds exchangeLimit;
    std::mutex stateMutex; // guards work, stopping and running; taken after the IP mutex
    bool stopping = false;
    CLocationKeyObtainPtr running;
};

using CLocationKeyOntainThreadPtr = std::shared_ptr<CLocationKeyOntainThread>;
