/*
 * Drives the update requests from a private io_context served by one worker thread. Schedule and
 * clock jumps post to that thread. Arm compares the deadline in `due` with the injected clock and
 * either fires OnDeadline or waits on the real timer. OnDeadline sends the request and sets the
 * next deadline.
 */
#include "service/tray_link/UpdateChecker.h"

#include "common/config/Logging.h"

#include <boost/asio/post.hpp>

#include <future>

CUpdateChecker::CUpdateChecker(std::weak_ptr<ITrayMessenger> frameManager,
                               std::shared_ptr<zarv::platform::ISessions> sessions,
                               std::shared_ptr<IUpdateCheckerClock> clock)
    : frameManager(std::move(frameManager)), sessions(std::move(sessions)), clock(std::move(clock))
{
    // The work guard keeps io.run() from returning while nothing is queued; Stop resets it.
    work.emplace(io.get_executor());
    worker = std::thread([this] { io.run(); });
}

CUpdateChecker::~CUpdateChecker()
{
    Stop();
    Join();
}

void CUpdateChecker::Start()
{
    std::weak_ptr<CUpdateChecker> weak = weak_from_this();
    clock->OnJump([weak] {
        if (auto self = weak.lock())
            boost::asio::post(self->io, [self] { self->Arm(); });
    });
    enabled = true;
    Schedule(kFirstDelayMinutes);
}

void CUpdateChecker::Schedule(unsigned minutes)
{
    boost::asio::post(io, [this, minutes] {
        due = clock->Now() + std::chrono::minutes(minutes);
        Arm();
    });
}

void CUpdateChecker::Arm()
{
    if (!due)
        return;
    const auto now = clock->Now();
    if (now >= *due) {
        OnDeadline();
        return;
    }
    // The real wait is only a wake-up: the deadline is checked against the checker's clock.
    timer.expires_after(*due - now);
    // The captured deadline makes a wake-up do nothing when its deadline was cleared or replaced
    // in the meantime.
    timer.async_wait([this, armed = *due](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted || !due || *due != armed)
            return;
        Arm();
    });
}

void CUpdateChecker::OnDeadline()
{
    due.reset();
    if (!enabled)
        return;
    if (auto manager = frameManager.lock()) {
        // With no session table or no console session nothing is sent, yet the next deadline is
        // still set below.
        const uint32_t console = sessions ? sessions->ConsoleSessionId() : zarv::platform::kNoSession;
        if (console != zarv::platform::kNoSession) {
            CMessageBase request;
            request.type = MSG_CHECK_UPDATE;
            manager->SendTo(console, request);
        }
    }
    // Whether or not the request could go out, the next one follows.
    due = clock->Now() + std::chrono::minutes(kIntervalMinutes);
    Arm();
}

void CUpdateChecker::Stop()
{
    enabled = false;
    boost::asio::post(io, [this] {
        due.reset();
        timer.cancel();
    });
    work.reset();
    io.stop();
}

void CUpdateChecker::Join()
{
    std::lock_guard<std::mutex> lock(joinMutex);
    if (!worker.joinable())
        return;
    // On the worker thread itself the thread is detached, since a thread cannot join itself.
    if (worker.get_id() != std::this_thread::get_id())
        worker.join();
    else
        worker.detach();
}

bool CUpdateChecker::Flush()
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    boost::asio::post(io, [done] { done->set_value(); });
    // The single worker runs posted handlers in order, so this one runs only after everything
    // posted before it.
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}
