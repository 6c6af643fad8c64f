#pragma once
// Asks the tray of the console session to check for updates: MSG_CHECK_UPDATE 5 minutes after
// the service starts and every 120 minutes after that. Sessions without a connected tray drop
// the request silently (the frame manager's SendTo); a frame manager that is gone only skips
// that request. The checker owns its io_context and thread; its timer runs over the clock it is
// given, so a test moves time by hand.
//
// Safe from any thread; handlers run on the checker's own thread.
#include "platform/Sessions.h"
#include "service/tray_link/TrayLinkService.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The checker's time: the steady clock in the service. A clock whose time jumps (a test's
// manual clock) reports each jump, and the checker looks at its deadline again.
class IUpdateCheckerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~IUpdateCheckerClock() = default;
    virtual TimePoint Now() = 0;
    // `jumped` is called, from any thread, after each jump of the time. Set once.
    virtual void OnJump(std::function<void()> jumped) = 0;
};

class CSteadyUpdateCheckerClock : public IUpdateCheckerClock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    void OnJump(std::function<void()>) override {}
};

class CUpdateChecker : public std::enable_shared_from_this<CUpdateChecker> {
public:
    static constexpr unsigned kFirstDelayMinutes = 5;
    static constexpr unsigned kIntervalMinutes = 120;

    // Made by make_shared only (the clock reaches the checker weakly). The thread starts here.
    CUpdateChecker(std::weak_ptr<ITrayMessenger> frameManager, std::shared_ptr<zarv::platform::ISessions> sessions,
                   std::shared_ptr<IUpdateCheckerClock> clock = std::make_shared<CSteadyUpdateCheckerClock>());
    ~CUpdateChecker();
    CUpdateChecker(const CUpdateChecker&) = delete;
    CUpdateChecker& operator=(const CUpdateChecker&) = delete;

    // Marks the checker running and arms the first request, kFirstDelayMinutes from now.
    void Start();
    // Arms the timer to expire `minutes` from now (replacing an armed one).
    void Schedule(unsigned minutes);
    // Marks it not running, cancels the timer and stops the io_context; does not wait (Join
    // does). No request goes out once Join has returned.
    void Stop();
    // Waits for the thread to end. Not from a handler.
    void Join();

    // Waits, at most 10 s, until the work posted before the call has run; false when it did not.
    bool Flush();

    std::atomic<bool> enabled{false};

private:
    void Arm();        // checker thread
    void OnDeadline(); // checker thread

    std::weak_ptr<ITrayMessenger> frameManager;
    std::shared_ptr<zarv::platform::ISessions> sessions;
    std::shared_ptr<IUpdateCheckerClock> clock;
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    boost::asio::steady_timer timer{io};
    std::optional<IUpdateCheckerClock::TimePoint> due; // checker thread
    std::thread worker;
    std::mutex joinMutex; // guards the join, so two callers join once
};
