#pragma once
// A service host that runs the service main function on the caller's thread and records what
// the service registers and reports, so a test can drive the control handler by hand. Safe from
// any thread.
#include "platform/ServiceHost.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class FakeServiceHost : public platform::IServiceHost {
public:
    // What the dispatcher answers with; anything but 0 and the main function is not run.
    uint32_t dispatcherError = 0;
    // What the registration answers with.
    uint32_t registerError = 0;

    uint32_t StartServiceCtrlDispatcher(const platform::ServiceTableEntry& entry) override
    {
        {
            std::lock_guard<std::mutex> hold(lock_); // the records
            dispatched.push_back(entry.name);
        }
        if (dispatcherError != 0)
            return dispatcherError;
        entry.main(0, nullptr);
        return 0;
    }

    uint32_t RegisterServiceCtrlHandlerEx(const std::wstring& name, platform::ServiceHandlerEx h, void* context,
                                          platform::ServiceStatusHandle& handle) override
    {
        std::lock_guard<std::mutex> hold(lock_); // the records
        registeredName = name;
        if (registerError != 0)
            return registerError;
        handler = h;
        handlerContext = context;
        handle = kHandle;
        return 0;
    }

    uint32_t SetServiceStatus(platform::ServiceStatusHandle handle, const platform::ServiceStatus& status) override
    {
        std::lock_guard<std::mutex> hold(lock_); // the records
        if (handle != kHandle)
            return platform::kErrorInvalidHandle;
        reports.push_back(status);
        return 0;
    }

    std::unique_ptr<platform::IStopSignalWatch> WatchStopSignals(std::function<void()> onStop, uint32_t& error) override
    {
        std::lock_guard<std::mutex> hold(lock_); // the records
        error = 0;
        stopSignal = std::move(onStop);
        return std::make_unique<platform::IStopSignalWatch>();
    }

    // Calls the registered handler as the dispatcher would.
    uint32_t Control(uint32_t control, uint32_t eventType = 0, void* eventData = nullptr)
    {
        return handler(control, eventType, eventData, handlerContext);
    }

    std::vector<platform::ServiceStatus> Reports() const
    {
        std::lock_guard<std::mutex> hold(lock_); // the records
        return reports;
    }
    std::vector<uint32_t> ReportedStates() const
    {
        std::lock_guard<std::mutex> hold(lock_); // the records
        std::vector<uint32_t> states;
        for (const auto& r : reports)
            states.push_back(r.currentState);
        return states;
    }
    void ClearReports()
    {
        std::lock_guard<std::mutex> hold(lock_); // the records
        reports.clear();
    }

    static constexpr platform::ServiceStatusHandle kHandle = 0x5eed;

    std::vector<std::wstring> dispatched;
    std::wstring registeredName;
    platform::ServiceHandlerEx handler = nullptr;
    void* handlerContext = nullptr;
    std::vector<platform::ServiceStatus> reports;
    std::function<void()> stopSignal; // what a console run's stop signal would call

private:
    mutable std::mutex lock_; // guards the records above
};

} // namespace zarv::test
