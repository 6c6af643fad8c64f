#pragma once
// A scripted service manager and a clock whose sleeps only move its own time, for driving the
// service control client through every waiting path without real services or real time.
#include "platform/ServiceManager.h"
#include "platform/WaitClock.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

// One answer of a status query: an error code, or a status.
struct StatusStep {
    uint32_t error = 0;
    platform::ServiceStatus status;
};

StatusStep Status(uint32_t state, uint32_t checkPoint = 0, uint32_t waitHint = 0, uint32_t exitCode = 0);
StatusStep QueryError(uint32_t error);

// A service whose status queries answer from a script; the last step repeats.
class FakeService : public platform::IServiceHandle {
public:
    std::deque<StatusStep> script;
    uint32_t startError = 0;
    uint32_t stopError = 0;
    // What the stop control answers with.
    platform::ServiceStatus stopStatus;
    // Steps appended to the script when Start / the stop control succeeds.
    std::vector<StatusStep> afterStart, afterStop;

    int queries = 0, starts = 0, stops = 0;

    uint32_t QueryStatus(platform::ServiceStatus& status) override;
    uint32_t Start() override;
    uint32_t ControlStop(platform::ServiceStatus& status) override;

private:
    StatusStep last_;
};

class FakeServiceManager : public platform::IServiceManager {
public:
    std::map<std::wstring, std::shared_ptr<FakeService>> services;
    std::map<std::wstring, std::wstring> descriptions;

    std::shared_ptr<FakeService> Add(const std::wstring& name);

    uint32_t OpenService(const std::wstring& name, std::shared_ptr<platform::IServiceHandle>& handle) override;
    uint32_t CreateService(const platform::ServiceConfig& config) override;
    uint32_t DeleteService(const std::wstring& name) override;
    uint32_t SetDescription(const std::wstring& name, const std::wstring& description) override;
};

class FakeWaitClock : public platform::IWaitClock {
public:
    // A sleep of 0 ms still costs this much time: a round of querying is never free.
    static constexpr uint64_t kZeroSleepCost = 1;

    uint64_t now = 1000000;
    std::vector<uint32_t> sleeps;

    uint64_t NowMs() override { return now; }
    void SleepMs(uint32_t ms) override;
};

} // namespace zarv::test
