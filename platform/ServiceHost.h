#pragma once
// The service's side of the service control manager: the dispatcher that runs the service's
// main function, the control handler it registers, and the status it reports.
//
// On Linux the service manager is the stand-in service database, which hands a program it
// starts the path of a status record; a program started any other way has no record and the
// dispatcher fails at once with kErrorFailedServiceControllerConnect. Stop arrives as SIGTERM,
// session changes from the sessions facility (platform/Sessions.h).
//
// Threads: the dispatcher runs on the thread that calls it (the main thread) and calls the
// control handler there; the service main function runs on a thread of its own. Reporting is
// safe from any thread.
#include "platform/ServiceManager.h"
#include "platform/Sessions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zarv::platform {

// Controls the dispatcher delivers to the handler.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlSessionChange = 14;
inline constexpr uint32_t kServiceControlPreShutdown = 15;

// The event data of a session change: valid for the duration of the handler call. The event
// type is the session event's code (platform/Sessions.h sessionevent).
struct SessionNotification {
    uint32_t size = sizeof(SessionNotification);
    uint32_t sessionId = kNoSession;
};

// The service main function (arguments as the service manager passes them; none here).
using ServiceMainFunction = void (*)(uint32_t argc, wchar_t** argv);
// The extended control handler; its result is the control's error code (0: handled).
using ServiceHandlerEx = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData, void* context);

// One entry of the table handed to the dispatcher.
struct ServiceTableEntry {
    std::wstring name;
    ServiceMainFunction main = nullptr;
};

// What a successful registration gives: the handle under which the status is reported.
using ServiceStatusHandle = uintptr_t; // 0: none

// A console run's watch on the stop signals; destroying it ends the watch and joins its thread.
class IStopSignalWatch {
public:
    virtual ~IStopSignalWatch() = default;
};

class IServiceHost {
public:
    virtual ~IServiceHost() = default;

    // Runs the service: starts `entry.main` on a thread of its own and delivers controls to the
    // handler it registers, on the calling thread, until the service has reported stopped and
    // its main function has returned (or the main function returned without registering).
    // Returns 0 then, or at once kErrorFailedServiceControllerConnect when the program was not
    // started by the service manager. A stop (SIGTERM) that arrives while the service accepts no
    // stop is held until it does.
    virtual uint32_t StartServiceCtrlDispatcher(const ServiceTableEntry& entry) = 0;

    // From the service main function: registers the handler for the service named in the table
    // (case-insensitive) and gives the handle to report with. Error codes: 1083 for another
    // name, 1063 outside a dispatcher run.
    virtual uint32_t RegisterServiceCtrlHandlerEx(const std::wstring& name, ServiceHandlerEx handler, void* context,
                                                  ServiceStatusHandle& handle) = 0;

    // Reports the service's status (the process id member is not used). The record the service
    // manager reads is replaced atomically. kErrorInvalidHandle for an unknown handle.
    virtual uint32_t SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;

    // Console runs: calls `onStop` on a thread of the watch's own for each SIGINT and SIGTERM
    // until the watch is destroyed. Null with a Windows error code when it cannot watch.
    virtual std::unique_ptr<IStopSignalWatch> WatchStopSignals(std::function<void()> onStop, uint32_t& error) = 0;
};

// The first statement of the service program's main, before any thread exists: blocks SIGTERM
// and SIGINT, so that every later thread inherits the mask and the signals are only read where
// they are expected (the dispatcher, a stop-signal watch), and takes the status record's path
// out of the environment, so that programs the service starts do not inherit it.
void PrepareServiceProcess();

// Undoes the blocking in the calling thread: the administrative commands stay interruptible.
void UnblockStopSignals();

} // namespace zarv::platform
