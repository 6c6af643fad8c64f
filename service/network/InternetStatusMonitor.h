#pragma once
// The external connection probe: repeats the connection check until one succeeds, then waits
// the interval; reports "disconnected" when a whole timeout passes without a success.
//
// One worker thread. Timer handlers, check results (posted from the HTTP client's thread) and
// restarts run on the probe's cycle strand; the owner hears changes on the delivery strand.
// Restart, IsConnected, Stop and Join are safe from any thread.
#include "common/config/Settings.h"
#include "service/network/ProbeShell.h"
#include "service/reach/InternetAccessChecker.h"

#include <map>
#include <memory>
#include <shared_mutex>

class CInternetStatusMonitor : public CProbeShell {
public:
    CInternetStatusMonitor(std::weak_ptr<IProbeOwner> owner, CSettingsPtr settings,
                           std::shared_ptr<IInternetAccessChecker> checker);

    bool IsConnected() const;

private:
    unsigned IntervalSeconds() override;
    unsigned TimeoutSeconds() override;
    void Clear() override;
    void Launch(uint64_t id, CProbeCycle::TimePoint tag) override;
    void CancelCheck(uint64_t id) override;

    void Result(uint64_t id, CProbeCycle::TimePoint tag, bool succeeded, const boost::system::error_code& ec,
                CProbeCycle& cycle);
    void SetConnected(bool connected);

    std::weak_ptr<IProbeOwner> owner_;
    CSettingsPtr settings_;
    std::shared_ptr<IInternetAccessChecker> checker_;
    std::map<uint64_t, IInternetAccessChecker::Cancel> cancels_; // touched only on the cycle strand
    mutable std::shared_mutex connectedMutex_; // guards connected_
    bool connected_ = false;
};
