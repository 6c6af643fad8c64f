#include "support/FakeServiceManager.h"

namespace zarv::test {

using namespace platform;

StatusStep Status(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t exitCode)
{
    StatusStep s;
    s.status.currentState = state;
    s.status.checkPoint = checkPoint;
    s.status.waitHint = waitHint;
    s.status.win32ExitCode = exitCode;
    return s;
}

StatusStep QueryError(uint32_t error)
{
    StatusStep s;
    s.error = error;
    return s;
}

uint32_t FakeService::QueryStatus(ServiceStatus& status)
{
    ++queries;
    StatusStep step;
    if (!script.empty()) {
        step = script.front();
        script.pop_front();
        last_ = step;
    } else {
        step = last_;
    }
    // On an error, `status` is left untouched.
    if (step.error == 0)
        status = step.status;
    return step.error;
}

uint32_t FakeService::Start()
{
    ++starts;
    if (startError == 0)
        script.insert(script.end(), afterStart.begin(), afterStart.end());
    return startError;
}

uint32_t FakeService::ControlStop(ServiceStatus& status)
{
    ++stops;
    if (stopError != 0)
        return stopError;
    script.insert(script.end(), afterStop.begin(), afterStop.end());
    status = stopStatus;
    return 0;
}

std::shared_ptr<FakeService> FakeServiceManager::Add(const std::wstring& name)
{
    auto s = std::make_shared<FakeService>();
    services[name] = s;
    return s;
}

uint32_t FakeServiceManager::OpenService(const std::wstring& name, std::shared_ptr<IServiceHandle>& handle)
{
    const auto it = services.find(name);
    if (it == services.end())
        return kErrorServiceDoesNotExist;
    // The handle shares the FakeService, so the test sees its counters.
    handle = it->second;
    return 0;
}

uint32_t FakeServiceManager::CreateService(const ServiceConfig& config)
{
    if (services.count(config.name))
        return kErrorServiceExists;
    Add(config.name);
    return 0;
}

uint32_t FakeServiceManager::DeleteService(const std::wstring& name)
{
    return services.erase(name) ? 0 : kErrorServiceDoesNotExist;
}

uint32_t FakeServiceManager::SetDescription(const std::wstring& name, const std::wstring& description)
{
    if (!services.count(name))
        return kErrorServiceDoesNotExist;
    descriptions[name] = description;
    return 0;
}

void FakeWaitClock::SleepMs(uint32_t ms)
{
    sleeps.push_back(ms);
    // For example, sleeps of 0, 0 and 5 ms move `now` from 1000000 to 1000007.
    now += ms == 0 ? kZeroSleepCost : ms;
}

} // namespace zarv::test
