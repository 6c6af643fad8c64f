#pragma once
// The service host on Linux, for programs the stand-in service database starts. The database
// names a status record in the service's folder in the environment variable
// ZARV_SERVICE_STATUS; every report replaces that record atomically, and the database derives
// the service's state from it (platform/standin/ServiceRecords.h). Stop is SIGTERM, read from a
// signalfd; session changes come from the sessions facility. Both are queued in the order they
// arrive and handed to the control handler on the dispatcher's thread, each only while the last
// report accepts it: a stop that comes earlier is held until the service accepts stop, a
// session change is dropped (as the service manager sends none to a service that does not
// accept them). After the service has reported stopped nothing more is delivered or reported.
//
// Threads: see platform/ServiceHost.h. One dispatcher run at a time per host.
#include "platform/ServiceHost.h"
#include "platform/Sessions.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace zarv::platform {

// The environment variable through which the database names the status record.
inline constexpr const char* kServiceStatusEnv = "ZARV_SERVICE_STATUS";

// The status record's path the database gave this process: taken from the environment by
// PrepareServiceProcess, or read from it now when that was not called. Empty when none.
std::filesystem::path ServiceStatusPathOfProcess();

class CServiceHost : public IServiceHost {
public:
    // `statusPath`: the record to report to; empty when the program was not started by the
    // service database (the dispatcher then fails with 1063). `sessions` may be null (no
    // session changes).
    CServiceHost(std::filesystem::path statusPath, std::shared_ptr<ISessions> sessions);
    ~CServiceHost() override;

    uint32_t StartServiceCtrlDispatcher(const ServiceTableEntry& entry) override;
    uint32_t RegisterServiceCtrlHandlerEx(const std::wstring& name, ServiceHandlerEx handler, void* context,
                                          ServiceStatusHandle& handle) override;
    uint32_t SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) override;
    std::unique_ptr<IStopSignalWatch> WatchStopSignals(std::function<void()> onStop, uint32_t& error) override;

    struct Dispatch; // one dispatcher run

private:
    const std::filesystem::path statusPath_;
    const std::shared_ptr<ISessions> sessions_;
    std::mutex lock_; // guards run_ and every member of the run it points to
    Dispatch* run_ = nullptr;
    ServiceStatusHandle lastHandle_ = 0;
};

} // namespace zarv::platform
