#pragma once
// The service skeleton: the service's name and status, the service main function and the
// control handler, which turn the service manager's requests into calls of the overridable
// operations below. There is one service object per process: the constructor publishes it as
// "the" instance, through which the service main function and the handler find it.
//
// Threads: ServiceMain, Init, Run and Cleanup run on the service thread the dispatcher starts
// (in a console run on the main thread); ServiceCtrlHandler, and through it OnStop, OnShutdown,
// OnPreShutdown and OnSessionChange, on the dispatcher's thread, concurrently with Run.
// ReportStatus is safe from both.
#include "platform/ServiceHost.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CBaseService {
public:
    // Names longer than 259 characters are cut there. `host` is the service manager's side that
    // runs this service (platform/ServiceHost.h).
    CBaseService(const std::wstring& serviceName, const std::wstring& displayName,
                 std::shared_ptr<zarv::platform::IServiceHost> host);
    CBaseService(const CBaseService&) = delete;
    CBaseService& operator=(const CBaseService&) = delete;

    // Virtual operations, in this order.
    virtual ~CBaseService();
    virtual void Run() = 0;
    virtual bool Init();
    virtual void Cleanup();
    virtual void OnStop();
    virtual void OnShutdown();
    virtual void OnPreShutdown();
    // `eventData` is the session notification (its session id), valid during the call.
    virtual void OnSessionChange(uint32_t eventType, const zarv::platform::SessionNotification* eventData) = 0;

    // The service main function handed to the dispatcher; the arguments are ignored.
    static void ServiceMain(uint32_t argc, wchar_t** argv);
    // The extended control handler; always 0.
    static uint32_t ServiceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);

    // Fills the status with `state` and reports it.
    void ReportStatus(uint32_t state);

    // The process-wide instance: the last service object constructed and not yet destroyed.
    static CBaseService* Instance();

    const std::wstring& ServiceName() const { return serviceName_; }
    const std::wstring& DisplayName() const { return displayName_; }
    uint32_t ServiceType() const;
    uint32_t StartType() const { return startType_; }
    // A copy of the status as last filled.
    zarv::platform::ServiceStatus Status() const;
    const std::shared_ptr<zarv::platform::IServiceHost>& Host() const { return host_; }

    static constexpr std::size_t kMaxNameLength = 259;
    static constexpr uint32_t kWaitHintMs = 2000;
    static constexpr uint32_t kAcceptedControls =
        zarv::platform::kServiceAcceptStop | zarv::platform::kServiceAcceptShutdown |
        zarv::platform::kServiceAcceptSessionChange | zarv::platform::kServiceAcceptPreShutdown;

private:
    uint32_t CurrentState() const;

    // Fields in the order the service manager's skeleton keeps them.
    std::wstring serviceName_;
    std::wstring displayName_;
    zarv::platform::ServiceStatusHandle statusHandle_ = 0; // set by ServiceMain before any report
    zarv::platform::ServiceStatus status_;
    uint32_t startType_ = zarv::platform::kServiceAutoStart;

    std::shared_ptr<zarv::platform::IServiceHost> host_;
    mutable std::mutex statusLock_; // guards status_ and statusHandle_ (reported from the service and the dispatcher thread)
};
