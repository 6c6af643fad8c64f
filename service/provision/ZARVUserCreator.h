#pragma once
// Registers the logged-on user with the account interface and publishes the identity name.
// Timer handlers and the exchange run on the creator's own thread; SetZarvUser,
// OnLocationKeyChanged and OnInternalIpChanged are safe from any thread and never wait for
// an exchange.
#include "common/config/Settings.h"
#include "common/net/LocationKey.h"
#include "service/network/InternalIpCapturer.h"
#include "service/provision/RegisterUser.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CZARVUserCreator : public InternalIPChangeListener {
public:
    struct Delays {
        std::chrono::milliseconds retry{3000};
        // One "CreateUserInterval" unit.
        std::chrono::milliseconds hour{std::chrono::hours(1)};
    };
    // Writes a name to the identity channel.
    using Publisher = std::function<void(const std::string&)>;

    // Production: the identity channel and the libcurl exchange with the given trust anchors.
    CZARVUserCreator(CSettingsPtr settings, std::shared_ptr<CTrustStore> trust);
    CZARVUserCreator(CSettingsPtr settings, std::shared_ptr<IRegistrationExchange> exchange, Publisher publish,
                     Delays delays);
    ~CZARVUserCreator() override;

    void Start();
    // Aborts a running exchange, cancels the timer and joins the thread.
    void Stop();

    void SetZarvUser(const std::string& user, const std::string& domain);
    void OnLocationKeyChanged(CLocationKeyPtr key);
    void OnInternalIpChanged(const std::vector<std::string>& ips) override;

    std::string AccountId() const;

private:
    struct Attempt {
        std::string key, server, upn, userName;
        unsigned port = 0;
        bool verify = false;
        unsigned long generation = 0;
    };

    void ArmNow();
    void TryCreateUser(const boost::system::error_code& ec);
    void RenewRegistration(const boost::system::error_code& ec);
    bool ReadyToRegister() const; // under stateLock
    void UpdateIdentity();       // under stateLock

    CSettingsPtr settings;
    std::shared_ptr<IRegistrationExchange> exchange;
    Publisher publish;
    Delays delays;

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread worker;
    boost::asio::steady_timer timer; // only touched on the worker thread
    std::atomic<bool> stopping{false};

    // Guards every field below and the writes to the identity channel. Never held during an
    // exchange: an attempt works on a copy, and its result counts only if no change came since.
    mutable std::mutex stateLock;
    bool running = false;
    unsigned long generation = 0; // bumped by every change that makes a running attempt stale
    CLocationKeyPtr locationKey;
    std::string userPrincipalName;
    std::string userName;
    std::string internalIp;
    std::string accountId;
};
