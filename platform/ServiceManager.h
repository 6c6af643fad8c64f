#pragma once
// The service control manager as the core sees it: open a service by name, query its status,
// start it, send it the stop control, and register or remove services. Results are Windows
// error codes (0 = success) because the core branches on them. On Linux the manager is the
// stand-in service database (platform/standin/ServiceDatabase.h).
#include "platform/WinError.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform {

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Windows error codes the service manager answers with, besides the general ones.
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorServiceExists = 1073;

// The status-process record of a service.
struct ServiceStatus {
    uint32_t currentState = kServiceStopped;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
};

// What a service is: the command line it runs and how its readiness shows.
struct ServiceConfig {
    std::wstring name;
    std::wstring displayName;
    std::vector<std::string> argv; // argv[0] is the executable's full path; no shell is involved
    // "process": running once the program has been started;
    // "socket:<path>": running once a Unix stream socket at <path> accepts connections.
    std::string readiness = "process";
    uint32_t startWaitHint = 10000; // ms, reported while start pending
    uint32_t stopWaitHint = 500;    // ms, reported while stop pending
};

// One opened service. Not shared between threads at the same time.
class IServiceHandle {
public:
    virtual ~IServiceHandle() = default;
    virtual uint32_t QueryStatus(ServiceStatus& status) = 0;
    virtual uint32_t Start() = 0;
    // Sends the stop control; `status` is the status right after it.
    virtual uint32_t ControlStop(ServiceStatus& status) = 0;
};

// A connection to the service control manager. Safe from any thread; handles it hands out
// are independent of each other.
class IServiceManager {
public:
    virtual ~IServiceManager() = default;
    virtual uint32_t OpenService(const std::wstring& name, std::shared_ptr<IServiceHandle>& handle) = 0;
    virtual uint32_t CreateService(const ServiceConfig& config) = 0;
    // Removes a stopped service; an active one is refused with kErrorServiceAlreadyRunning.
    virtual uint32_t DeleteService(const std::wstring& name) = 0;
};

} // namespace zarv::platform
