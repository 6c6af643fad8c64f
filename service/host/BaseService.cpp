/*
 * Runs one service object under an IServiceHost. The constructor publishes the object in a
 * process-wide atomic pointer, because ServiceMain and ServiceCtrlHandler are static callbacks
 * that reach it only through Instance(). ServiceMain registers the control handler and stores its
 * handle under statusLock_. It then reports start pending, running after a successful Init, and
 * stop pending and stopped around Run and Cleanup. ReportStatus updates status_ under the lock but
 * calls the host after releasing it.
 */
#include "service/host/BaseService.h"

#include "common/config/Logging.h"

#include <atomic>
#include <exception>

using namespace zarv::platform;

namespace {

std::atomic<CBaseService*> g_instance{nullptr};

} // namespace

// Names are cut to kMaxNameLength, and the newest constructed instance replaces any earlier one in
// g_instance.
CBaseService::CBaseService(const std::wstring& serviceName, const std::wstring& displayName,
                           std::shared_ptr<IServiceHost> host)
    : serviceName_(serviceName.substr(0, kMaxNameLength)),
      displayName_(displayName.substr(0, kMaxNameLength)),
      host_(std::move(host))
{
    status_.serviceType = kServiceWin32OwnProcess;
    status_.currentState = kServiceStopped;
    g_instance.store(this);
}

CBaseService::~CBaseService()
{
    CBaseService* self = this;
    // The global is cleared only if it still points at this object, so destroying an older
    // instance does not unregister a newer one.
    g_instance.compare_exchange_strong(self, nullptr);
}

CBaseService* CBaseService::Instance()
{
    return g_instance.load();
}

bool CBaseService::Init()
{
    return true;
}

void CBaseService::Cleanup() {}
void CBaseService::OnStop() {}
void CBaseService::OnShutdown() {}
void CBaseService::OnPreShutdown() {}

uint32_t CBaseService::ServiceType() const
{
    std::lock_guard<std::mutex> hold(statusLock_); // status_
    return status_.serviceType;
}

ServiceStatus CBaseService::Status() const
{
    std::lock_guard<std::mutex> hold(statusLock_); // status_
    return status_;
}

uint32_t CBaseService::CurrentState() const
{
    std::lock_guard<std::mutex> hold(statusLock_); // status_
    return status_.currentState;
}

void CBaseService::ReportStatus(uint32_t state)
{
    ServiceStatus report;
    ServiceStatusHandle handle = 0;
    {
        std::lock_guard<std::mutex> hold(statusLock_); // status_
        status_.currentState = state;
        status_.checkPoint = 0;
        status_.waitHint = kWaitHintMs;
        status_.win32ExitCode = 0;
        status_.serviceSpecificExitCode = 0;
        // Each report resets the check point and exit codes. Controls are refused only while start
        // pending, so they are offered from running on.
        status_.controlsAccepted = state == kServiceStartPending ? 0 : kAcceptedControls;
        report = status_;
        handle = statusHandle_;
    }
    if (host_)
        host_->SetServiceStatus(handle, report);
}

void CBaseService::ServiceMain(uint32_t, wchar_t**)
{
    CBaseService* service = Instance();
    if (service == nullptr || !service->host_)
        return;
    ServiceStatusHandle handle = 0;
    if (service->host_->RegisterServiceCtrlHandlerEx(service->serviceName_, &CBaseService::ServiceCtrlHandler, nullptr,
                                                     handle) != 0)
        return;
    {
        std::lock_guard<std::mutex> hold(service->statusLock_); // statusHandle_
        service->statusHandle_ = handle;
    }

    service->ReportStatus(kServiceStartPending);
    // A failure escaping the body must still end in a stopped status, not in a process that
    // dies with the service manager waiting on it.
    try {
        if (service->Init()) {
            service->ReportStatus(kServiceRunning);
            service->Run();
        }
    } catch (const std::exception& e) {
        ZLOG(error) << "Service failed: " << e.what();
    }
    // Stop pending and stopped are reported whether Init returned false, Run returned, or a
    // std::exception escaped either one.
    service->ReportStatus(kServiceStopPending);
    try {
        service->Cleanup();
    } catch (const std::exception& e) {
        ZLOG(error) << "Service failed: " << e.what();
    }
    service->ReportStatus(kServiceStopped);
}

uint32_t CBaseService::ServiceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData, void*)
{
    CBaseService* service = Instance();
    if (service == nullptr)
        return 0;
    switch (control) {
    case kServiceControlStop:
        // Stop pending is reported before OnStop runs, so the manager sees the stop begin while
        // OnStop works.
        service->ReportStatus(kServiceStopPending);
        service->OnStop();
        break;
    case kServiceControlShutdown:
        service->OnShutdown();
        // Shutdown returns without the status report that follows the switch.
        return 0;
    case kServiceControlSessionChange:
        service->OnSessionChange(eventType, static_cast<const SessionNotification*>(eventData));
        break;
    case kServiceControlPreShutdown:
        service->OnPreShutdown();
        break;
    default:
        break;
    }
    // Re-sending the current state goes through ReportStatus, which also resets the check point,
    // wait hint and exit codes.
    service->ReportStatus(service->CurrentState());
    return 0;
}
