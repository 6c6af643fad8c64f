/*
 * Supplies CProbeShell's hooks for the external IP probe, plus an Internet-up flag. The flag
 * decides whether a cycle may begin and whether a success counts. Launch posts the blocking check
 * to the worker pool, building a checker from the factory each time, and returns the address or
 * error to the cycle strand. SetExternalIp stores the address under `ipMutex_` and delivers it to
 * the owner only when it changes; Clear sets it empty.
 */
#include "service/network/NetworkAdapterIPMonitor.h"

#include "platform/Log.h"
#include "platform/SinceBoot.h"

#include <boost/asio/post.hpp>

#include <mutex>

using zarv::platform::SinceBootText;

namespace {
std::string Shown(const std::string& address)
{
    return address.empty() ? "empty" : address;
}
} // namespace

CNetworkAdapterIPMonitor::CNetworkAdapterIPMonitor(std::weak_ptr<IProbeOwner> owner, CSettingsPtr settings,
                                                   IPAddressCheckerFactory checkers)
    : CProbeShell(kThreads, "External IP"),
      owner_(std::move(owner)),
      settings_(std::move(settings)),
      checkers_(std::move(checkers))
{
}

void CNetworkAdapterIPMonitor::SetInternetUp(bool up)
{
    {
        std::unique_lock<std::shared_mutex> lock(upMutex_);
        // Written before the restart, so the new cycle's MayBegin reads this value.
        internetUp_ = up;
    }
    // The qualified call reaches the shell's Restart, so SetInternetUp and this class's Restart
    // never call each other in a loop.
    CProbeShell::Restart();
}

void CNetworkAdapterIPMonitor::Restart()
{
    bool up;
    {
        std::shared_lock<std::shared_mutex> lock(upMutex_);
        up = internetUp_;
    }
    SetInternetUp(up);
}

std::string CNetworkAdapterIPMonitor::ExternalIp() const
{
    std::shared_lock<std::shared_mutex> lock(ipMutex_);
    return externalIp_;
}

unsigned CNetworkAdapterIPMonitor::IntervalSeconds()
{
    return settings_->GetIPProbeInterval();
}

unsigned CNetworkAdapterIPMonitor::TimeoutSeconds()
{
    return settings_->GetIPProbeTimeout();
}

bool CNetworkAdapterIPMonitor::MayBegin()
{
    std::shared_lock<std::shared_mutex> lock(upMutex_);
    return internetUp_;
}

void CNetworkAdapterIPMonitor::Clear()
{
    SetExternalIp("");
}

void CNetworkAdapterIPMonitor::Launch(uint64_t id, CProbeCycle::TimePoint tag)
{
    ZLOG(debug) << "External IP check Request starting at: " << SinceBootText(tag);
    auto weak = WeakSelf<CNetworkAdapterIPMonitor>();
    // Read on each launch, so every check uses the current server setting.
    const std::string url = settings_->GetServerUrl();
    // The check blocks, so it runs on the pool, never on the cycle strand.
    // Only the factory is held while it runs, so the probe's last owner never lets go of it on
    // one of its own threads.
    boost::asio::post(Io(), [weak, id, tag, url, checkers = checkers_] {
        std::string address, error;
        bool called = false;
        // A null factory, or one that returns null, leaves `called` false, which yields an empty
        // address and the failure path.
        if (auto checker = checkers ? checkers(url) : nullptr) {
            // The callback writes locals by reference, so only a call made before Check returns is
            // seen.
            checker->Check([&](const std::string& a, const std::string& e) {
                address = a;
                error = e;
                called = true;
            });
        }
        if (!called)
            error = "no external IP checker";
        // If the monitor was destroyed while the check blocked, the result is dropped here.
        if (auto self = weak.lock())
            self->OnCycleStrand([weak, id, tag, address, error](CProbeCycle& cycle) {
                if (auto me = weak.lock())
                    me->Result(id, tag, address, error, cycle);
            });
    });
}

void CNetworkAdapterIPMonitor::Result(uint64_t id, CProbeCycle::TimePoint tag, const std::string& address,
                                      const std::string& error, CProbeCycle& cycle)
{
    // A success only counts while the Internet is up: a check that outlived the connection
    // must not bring back an address the probe has just cleared.
    if (!address.empty() && !MayBegin()) {
        ZLOG(debug) << "External IP check Request start at: " << SinceBootText(tag) << " return " << address
                    << " was ignored.";
        // Example: the Internet goes down, and a check started earlier then returns an address; it
        // counts as a failure, and the cleared address stays empty.
        cycle.Failed(id);
        return;
    }
    if (!address.empty()) {
        ZLOG(debug) << "External IP check Request start at: " << SinceBootText(tag) << " return " << address;
        SetExternalIp(address);
        cycle.Succeeded(id, tag, CProbeCycle::Clock::now());
        return;
    }
    // Warning while no address is held, debug while one is. A stale empty result is marked "was
    // ignored" but still reaches Failed.
    const auto severity = ExternalIp().empty() ? zarv::log::warning : zarv::log::debug;
    if (zarv::log::IsEnabled(severity)) {
        zarv::log::RecordStream(severity).stream()
            << "External IP check Request start at: " << SinceBootText(tag) << " return " << "empty"
            << (cycle.IsStale(tag) ? " was ignored" : "") << (error.empty() ? "" : " " + error) << ".";
    }
    cycle.Failed(id);
}

void CNetworkAdapterIPMonitor::SetExternalIp(const std::string& address)
{
    {
        std::unique_lock<std::shared_mutex> lock(ipMutex_);
        // Equal addresses return early, so the owner hears each change once.
        if (externalIp_ == address)
            return;
        ZLOG(info) << "Caused By external IP Changed: from " << Shown(externalIp_) << " to " << Shown(address);
        externalIp_ = address;
    }
    std::weak_ptr<IProbeOwner> owner = owner_;
    Deliver([owner, address] {
        if (auto o = owner.lock())
            o->OnExternalIpChanged(address);
    });
}
