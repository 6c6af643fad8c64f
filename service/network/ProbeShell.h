#pragma once
// What the two probes share: their own io_context with a work guard and worker threads, the
// interval, retry and timeout timers driven from a CProbeCycle, and two strands. Timer
// handlers, check results and restarts run on the cycle strand; changes go to the owner through
// the delivery strand, in the order they were made, without holding up the timers.
//
// Restart, Stop and Join are safe from any thread; the cycle is touched only on the cycle strand.
#include "service/network/ProbeCycle.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// What the probes report to (the network monitor). Called on the probe's delivery strand.
class IProbeOwner {
public:
    virtual ~IProbeOwner() = default;
    virtual void OnConnectionChanged(bool connected) = 0;
    virtual void OnExternalIpChanged(const std::string& address) = 0;
};

class CProbeShell : public std::enable_shared_from_this<CProbeShell> {
public:
    virtual ~CProbeShell();
    CProbeShell(const CProbeShell&) = delete;
    CProbeShell& operator=(const CProbeShell&) = delete;

    // Creates the work guard and the worker threads; starts no cycle. Once only.
    void StartThreads();
    // Begins a new cycle at once.
    void Restart();
    // Cancels the timers and every outstanding check, stops the io_context and drops the work
    // guard. Does not wait for the threads.
    void Stop();
    // Waits for the worker threads; a blocking check in progress ends within its own limits.
    void Join();

protected:
    CProbeShell(std::size_t threads, const char* name);

    // The hooks the cycle needs of the concrete probe; called on the cycle strand.
    virtual unsigned IntervalSeconds() = 0;
    virtual unsigned TimeoutSeconds() = 0;
    virtual bool MayBegin() { return true; }
    virtual void Clear() = 0;
    virtual void Launch(uint64_t id, CProbeCycle::TimePoint tag) = 0;
    virtual void CancelCheck(uint64_t /*id*/) {}

    // Runs `fn` on the cycle strand while the probe is alive; the timers follow the cycle after.
    void OnCycleStrand(std::function<void(CProbeCycle&)> fn);
    // Runs `fn` on the delivery strand, after everything posted there before.
    void Deliver(std::function<void()> fn);
    boost::asio::io_context& Io() { return io_; }

    template <class Derived>
    std::weak_ptr<Derived> WeakSelf()
    {
        return std::static_pointer_cast<Derived>(shared_from_this());
    }

private:
    void SyncTimers();
    void Arm(ProbeTimer t);

    const std::size_t threadCount_;
    const std::string name_;
    boost::asio::io_context io_;
    boost::asio::strand<boost::asio::io_context::executor_type> cycleStrand_;
    boost::asio::strand<boost::asio::io_context::executor_type> deliveryStrand_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::unique_ptr<CProbeCycle> cycle_; // touched only on the cycle strand
    boost::asio::steady_timer timers_[3];
    uint64_t armed_[3] = {0, 0, 0}; // the cycle's timer generations the asio timers follow
};
