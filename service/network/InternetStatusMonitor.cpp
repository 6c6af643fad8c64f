/*
 * Supplies the hooks CProbeShell calls for the connection probe. Interval and timeout come from
 * settings; Launch starts an asynchronous check, Result passes its outcome to the CProbeCycle, and
 * Clear marks the connection down. The connected state sits behind a shared mutex and is handed to
 * the owner through Deliver only when it flips. Results return through OnCycleStrand holding only
 * weak references, so a destroyed monitor ignores late answers.
 */
#include "service/network/InternetStatusMonitor.h"

#include "platform/Log.h"
#include "platform/SinceBoot.h"

#include <mutex>

using zarv::platform::SinceBootText;

namespace {
const char* Word(bool connected)
{
    return connected ? "connect" : "disconnect";
}
} // namespace

CInternetStatusMonitor::CInternetStatusMonitor(std::weak_ptr<IProbeOwner> owner, CSettingsPtr settings,
                                               std::shared_ptr<IInternetAccessChecker> checker)
    : CProbeShell(1, "External connection"),
      owner_(std::move(owner)),
      settings_(std::move(settings)),
      checker_(std::move(checker))
{
}

bool CInternetStatusMonitor::IsConnected() const
{
    std::shared_lock<std::shared_mutex> lock(connectedMutex_);
    return connected_;
}

unsigned CInternetStatusMonitor::IntervalSeconds()
{
    return settings_->GetInternetProbeInterval();
}

unsigned CInternetStatusMonitor::TimeoutSeconds()
{
    return settings_->GetInternetProbeTimeout();
}

void CInternetStatusMonitor::Clear()
{
    SetConnected(false);
}

void CInternetStatusMonitor::Launch(uint64_t id, CProbeCycle::TimePoint tag)
{
    ZLOG(debug) << "External connection check Request starting at: " << SinceBootText(tag);
    auto weak = WeakSelf<CInternetStatusMonitor>();
    // The returned cancel function is kept by id for CancelCheck. The weak pointer is locked twice
    // because the monitor may go away between the HTTP thread and the strand.
    cancels_[id] = checker_->Check([weak, id, tag](bool succeeded, const boost::system::error_code& ec) {
        if (auto self = weak.lock())
            self->OnCycleStrand([weak, id, tag, succeeded, ec](CProbeCycle& cycle) {
                if (auto me = weak.lock())
                    me->Result(id, tag, succeeded, ec, cycle);
            });
    });
}

void CInternetStatusMonitor::CancelCheck(uint64_t id)
{
    const auto it = cancels_.find(id);
    // An unknown id or an empty function does nothing. The entry stays until Result erases it.
    if (it != cancels_.end() && it->second)
        it->second();
}

void CInternetStatusMonitor::Result(uint64_t id, CProbeCycle::TimePoint tag, bool succeeded,
                                    const boost::system::error_code& ec, CProbeCycle& cycle)
{
    cancels_.erase(id);
    if (succeeded) {
        ZLOG(debug) << "External connection check Request start at: " << SinceBootText(tag) << " return true";
        SetConnected(true);
        cycle.Succeeded(id, tag, CProbeCycle::Clock::now());
        return;
    }
    // Failures of a stale cycle are not recorded. The severity is warning while disconnected and
    // debug while connected.
    if (!cycle.IsStale(tag)) {
        const bool connected = IsConnected();
        const auto severity = connected ? zarv::log::debug : zarv::log::warning;
        if (zarv::log::IsEnabled(severity)) {
            zarv::log::RecordStream(severity).stream()
                << "External connection check Request start at: " << SinceBootText(tag) << " return false;"
                << " Error code = " << ec.value() << "; Error message: " << ec.message();
        }
    }
    // A failure leaves `connected_` unchanged; only Clear sets it false.
    cycle.Failed(id);
}

void CInternetStatusMonitor::SetConnected(bool connected)
{
    {
        std::unique_lock<std::shared_mutex> lock(connectedMutex_);
        // Equal values return early, so the owner hears only transitions: two successes in a row
        // deliver once.
        if (connected_ == connected)
            return;
        ZLOG(info) << "Caused By connection status Changed: from " << Word(connected_) << " to " << Word(connected);
        connected_ = connected;
    }
    // The owner is captured weakly, so a queued delivery neither keeps it alive nor reaches it
    // after it is gone.
    std::weak_ptr<IProbeOwner> owner = owner_;
    Deliver([owner, connected] {
        if (auto o = owner.lock())
            o->OnConnectionChanged(connected);
    });
}
