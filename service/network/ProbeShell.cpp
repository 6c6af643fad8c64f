#include "service/network/ProbeShell.h"

#include "platform/Log.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <future>

namespace asio = boost::asio;

namespace {
// Stop waits this long for the cycle strand to cancel what is outstanding; its handlers are short.
constexpr auto kStopWait = std::chrono::seconds(5);
} // namespace

CProbeShell::CProbeShell(std::size_t threads, const char* name)
    : threadCount_(threads),
      name_(name),
      cycleStrand_(asio::make_strand(io_)),
      deliveryStrand_(asio::make_strand(io_)),
      timers_{asio::steady_timer(io_), asio::steady_timer(io_), asio::steady_timer(io_)}
{
    CProbeCycle::Hooks hooks;
    hooks.intervalSeconds = [this] { return IntervalSeconds(); };
    hooks.timeoutSeconds = [this] { return TimeoutSeconds(); };
    hooks.mayBegin = [this] { return MayBegin(); };
    hooks.clear = [this] { Clear(); };
    hooks.launch = [this](uint64_t id, CProbeCycle::TimePoint tag) { Launch(id, tag); };
    hooks.cancel = [this](uint64_t id) { CancelCheck(id); };
    hooks.skipped = [this](std::size_t outstanding) {
        ZLOG(debug) << name_ << " check not launched: " << outstanding << " checks still outstanding";
    };
    cycle_ = std::make_unique<CProbeCycle>(std::move(hooks), CProbeCycle::Clock::now());
}

// The derived part is gone here, so the cycle's hooks must not run: the io_context is only
// stopped. Owners Stop and Join first, which cancels what is outstanding.
CProbeShell::~CProbeShell()
{
    work_.reset();
    io_.stop();
    Join();
}

void CProbeShell::StartThreads()
{
    if (work_ || !threads_.empty())
        return;
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
    for (std::size_t i = 0; i < threadCount_; ++i)
        threads_.emplace_back([this] { io_.run(); });
}

void CProbeShell::Restart()
{
    OnCycleStrand([](CProbeCycle& cycle) { cycle.Restart(CProbeCycle::Clock::now()); });
}

void CProbeShell::OnCycleStrand(std::function<void(CProbeCycle&)> fn)
{
    std::weak_ptr<CProbeShell> weak = weak_from_this();
    asio::post(cycleStrand_, [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) {
            fn(*self->cycle_);
            self->SyncTimers();
        }
    });
}

void CProbeShell::Deliver(std::function<void()> fn)
{
    asio::post(deliveryStrand_, std::move(fn));
}

void CProbeShell::SyncTimers()
{
    for (ProbeTimer t : {ProbeTimer::Interval, ProbeTimer::Retry, ProbeTimer::Timeout}) {
        const auto i = static_cast<std::size_t>(t);
        if (armed_[i] == cycle_->Generation(t))
            continue;
        armed_[i] = cycle_->Generation(t);
        if (cycle_->Deadline(t))
            Arm(t);
        else
            timers_[i].cancel();
    }
}

void CProbeShell::Arm(ProbeTimer t)
{
    const auto i = static_cast<std::size_t>(t);
    const uint64_t generation = armed_[i];
    timers_[i].expires_at(*cycle_->Deadline(t));
    std::weak_ptr<CProbeShell> weak = weak_from_this();
    timers_[i].async_wait(asio::bind_executor(cycleStrand_, [weak, t, generation](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec == asio::error::operation_aborted || !self)
            return;
        // A timer re-armed meanwhile fires for its newer deadline, not this one.
        if (self->cycle_->Generation(t) != generation)
            return;
        self->cycle_->Fire(t, CProbeCycle::Clock::now());
        self->SyncTimers();
    }));
}

void CProbeShell::Stop()
{
    // The cycle cancels its timers and checks on its strand; from one of our own threads that
    // strand may be the caller's, so the wait is skipped there.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    asio::post(cycleStrand_, [this, done] {
        cycle_->Stop();
        SyncTimers();
        done->set_value();
    });
    if (threads_.empty()) {
        io_.restart();
        io_.poll(); // never started: run the stop here
    } else if (!io_.get_executor().running_in_this_thread()) {
        stopped.wait_for(kStopWait);
    }
    work_.reset();
    io_.stop();
}

void CProbeShell::Join()
{
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach(); // a probe released from its own handler: the thread ends by itself
        else if (t.joinable())
            t.join();
    }
    threads_.clear();
}
