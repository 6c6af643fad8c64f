#pragma once
// The external IP probe: while the Internet is reachable, repeats the external IP check until
// one succeeds, then waits the interval; clears the address when a timeout passes without a
// success or when a cycle begins with the Internet down.
//
// Five worker threads: the checks block (name lookup, DNS query, each with its own time limit)
// and run on any of them; timer handlers, results and restarts run on the cycle strand, and the
// owner hears changes on the delivery strand, in the order they were made. At most four checks
// are outstanding, so one thread is always free for the timers. SetInternetUp, Restart,
// ExternalIp, Stop and Join are safe from any thread.
#include "common/config/Settings.h"
#include "service/network/ProbeShell.h"
#include "service/reach/IPAddressChecker.h"

#include <memory>
#include <shared_mutex>
#include <string>

class CNetworkAdapterIPMonitor : public CProbeShell {
public:
    static constexpr std::size_t kThreads = 5;

    CNetworkAdapterIPMonitor(std::weak_ptr<IProbeOwner> owner, CSettingsPtr settings,
                             IPAddressCheckerFactory checkers);

    // Creates the worker threads; the first cycle begins with the first SetInternetUp or Restart.
    void Start() { StartThreads(); }
    // Records the connection state and begins a new cycle at once.
    void SetInternetUp(bool up);
    // SetInternetUp with the recorded state.
    void Restart();
    std::string ExternalIp() const;

private:
    unsigned IntervalSeconds() override;
    unsigned TimeoutSeconds() override;
    bool MayBegin() override;
    void Clear() override;
    void Launch(uint64_t id, CProbeCycle::TimePoint tag) override;

    void Result(uint64_t id, CProbeCycle::TimePoint tag, const std::string& address, const std::string& error,
                CProbeCycle& cycle);
    void SetExternalIp(const std::string& address);

    std::weak_ptr<IProbeOwner> owner_;
    CSettingsPtr settings_;
    IPAddressCheckerFactory checkers_;
    mutable std::shared_mutex ipMutex_; // guards externalIp_
    std::string externalIp_;
    mutable std::shared_mutex upMutex_; // guards internetUp_
    bool internetUp_ = false;
};
