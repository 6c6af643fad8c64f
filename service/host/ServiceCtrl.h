#pragma once
// Starts and stops one installed service and waits until it reaches the requested state,
// logging progress and failures. A client is used by one thread at a time (the command line,
// or the resolver operator under the event executor's lock); Start and Stop block while they wait.
#include "platform/Facilities.h"
#include "platform/ServiceManager.h"
#include "platform/WaitClock.h"
#include "service/host/ServiceException.h"

#include <cstdint>
#include <memory>
#include <string>

class CServiceCtrl {
public:
    // Opens the service through the machine's service manager, waiting on its clock. Throws
    // CServiceException.
    CServiceCtrl(const std::wstring& serviceName, const zarv::platform::Facilities& facilities);
    // The same with a given manager (null: it could not be opened) and clock.
    CServiceCtrl(const std::wstring& serviceName, std::shared_ptr<zarv::platform::IServiceManager> scm,
                 std::shared_ptr<zarv::platform::IWaitClock> clock);
    ~CServiceCtrl();
    CServiceCtrl(const CServiceCtrl&) = delete;
    CServiceCtrl& operator=(const CServiceCtrl&) = delete;

    // True when the service is running at the end (also when it already was).
    bool Start();
    // True when the service is stopped at the end (also when it already was).
    bool Stop();

    // The current state (1..4), or the Windows error code when the query failed.
    uint32_t QueryState();

    // Why the last Start or Stop returned false: the error code of the call that failed, or
    // kErrorServiceRequestTimeout when the service did not get there in time. 0 after success.
    uint32_t LastError() const { return lastError_; }

private:
    bool Query(zarv::platform::ServiceStatus& status, uint32_t& error);

    // Declared in this order so the service handle is released before the manager.
    std::shared_ptr<zarv::platform::IServiceManager> scm_;
    std::shared_ptr<zarv::platform::IServiceHandle> service_;
    std::shared_ptr<zarv::platform::IWaitClock> clock_;
    uint32_t lastError_ = 0;
};

inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;

// Wait between two status queries while a state is pending: a tenth of the wait hint,
// kept within 1000..10000 ms.
uint32_t ServiceWaitInterval(uint32_t waitHint);
