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

// Service type and start types of a registration.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;

// Controls a service accepts (the status' controlsAccepted).
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr uint32_t kServiceAcceptSessionChange = 0x80;
inline constexpr uint32_t kServiceAcceptPreShutdown = 0x100;

// Windows error codes the service manager answers with, besides the general ones.
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceNotInExe = 1083;

// The status-process record of a service; a service reports the same record about itself
// (platform/ServiceHost.h), where the process id is not used.
struct ServiceStatus {
    uint32_t currentState = kServiceStopped;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t controlsAccepted = 0;
};

// What a service is: the command line it runs and how its readiness shows.
struct ServiceConfig {
    std::wstring name;
    std::wstring displayName;
    std::vector<std::string> argv; // argv[0] is the executable's full path; no shell is involved
    // "process": running once the program has been started;
    // "socket:<path>": running once a Unix stream socket at <path> accepts connections;
    // "reported": running once the program reports it through its service host
    // (platform/ServiceHost.h). Until then it accepts no controls, so the stop control is
    // refused with kErrorServiceCannotAcceptCtrl.
    std::string readiness = "process";
    uint32_t startWaitHint = 10000; // ms, reported while start pending
    uint32_t stopWaitHint = 500;    // ms, reported while stop pending
    std::wstring description;
    uint32_t serviceType = kServiceWin32OwnProcess;
    // Only recorded: the stand-in starts nothing at boot.
    uint32_t startType = kServiceDemandStart;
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
    // Replaces the description of a registered service.
    virtual uint32_t SetDescription(const std::wstring& name, const std::wstring& description) = 0;
};

} // namespace zarv::platform
