/*
 * Controls an installed service from outside it. The constructor opens the service manager and the
 * named service, and throws when either cannot be had. Start and Stop read the status through
 * Query, wait out a pending transition by polling through the injected clock, send the request,
 * and then poll until the target state or a time limit. Each call resets lastError_ to 0 and
 * leaves in it the code of the step that failed.
 */
#include "service/host/ServiceCtrl.h"

#include "common/config/Logging.h"
#include "platform/TextConv.h"

#include <algorithm>

using namespace zarv::platform;

namespace {

// The overall limit for Stop, counted from its entry across both of its wait loops.
constexpr uint64_t kStopLimitMs = 30000;

} // namespace

// One tenth of the wait hint, held between 1 and 10 seconds: a hint of 2000 gives 1000 ms, 30000
// gives 3000, and 200000 gives 10000.
uint32_t ServiceWaitInterval(uint32_t waitHint)
{
    return std::clamp<uint32_t>(waitHint / 10, 1000, 10000);
}

CServiceCtrl::CServiceCtrl(const std::wstring& serviceName, const Facilities& facilities)
    : CServiceCtrl(serviceName, facilities.serviceManager, facilities.clock)
{
}

CServiceCtrl::CServiceCtrl(const std::wstring& serviceName, std::shared_ptr<IServiceManager> scm,
                           std::shared_ptr<IWaitClock> clock)
    : scm_(std::move(scm)), clock_(std::move(clock))
{
    if (!scm_)
        throw CServiceException("Can not open the Service Control Manager.");
    // A nonzero code and an empty handle both count as not installed; the manager is released
    // before the throw.
    if (scm_->OpenService(serviceName, service_) != 0 || !service_) {
        scm_.reset();
        throw CServiceException("Service " + zarv::text::WideToUtf8(serviceName) + " was not installed.");
    }
}

CServiceCtrl::~CServiceCtrl()
{
    // The service handle is released before the manager it was opened through.
    service_.reset();
    scm_.reset();
}

bool CServiceCtrl::Query(ServiceStatus& status, uint32_t& error)
{
    error = service_->QueryStatus(status);
    return error == 0;
}

uint32_t CServiceCtrl::QueryState()
{
    ServiceStatus status;
    uint32_t error = 0;
    // The state and the error code come back in the same value.
    return Query(status, error) ? status.currentState : error;
}

bool CServiceCtrl::Start()
{
    lastError_ = 0;
    ServiceStatus status;
    uint32_t error = 0;
    if (!Query(status, error)) {
        ZLOG(error) << "QueryServiceStatusEx failed: " << error;
        lastError_ = error;
        return false;
    }
    // Any state other than stopped or stop pending (start pending, running, paused) counts as
    // running, and true is returned without a start request.
    if (status.currentState != kServiceStopped && status.currentState != kServiceStopPending) {
        ZLOG(info) << "The service is already running)";
        return true;
    }

    // A stop still in progress must finish before the service can be started again.
    uint64_t since = clock_->NowMs();
    uint32_t checkPoint = status.checkPoint;
    while (status.currentState == kServiceStopPending) {
        clock_->SleepMs(ServiceWaitInterval(status.waitHint));
        if (!Query(status, error)) {
            ZLOG(error) << "QueryServiceStatusEx failed: " << error;
            lastError_ = error;
            return false;
        }
        // A stopped service reports check point and wait hint 0: that is the end of the wait,
        // not a stall.
        if (status.currentState != kServiceStopPending)
            break;
        // The stall timer restarts whenever the check point moves. With a hint of 2000 and the
        // check point stuck at 3, the wait fails once more than 2000 ms have passed since it last
        // moved.
        if (status.checkPoint > checkPoint) {
            since = clock_->NowMs();
            checkPoint = status.checkPoint;
        } else if (clock_->NowMs() - since > status.waitHint) {
            ZLOG(error) << "Timeout waiting for service to stop";
            lastError_ = kErrorServiceRequestTimeout;
            return false;
        }
    }

    if (const uint32_t err = service_->Start()) {
        ZLOG(error) << "StartService failed: " << err;
        lastError_ = err;
        return false;
    }
    ZLOG(info) << "Service start pending...";

    if (!Query(status, error)) {
        ZLOG(error) << "QueryServiceStatusEx failed: " << error;
        lastError_ = error;
        return false;
    }
    since = clock_->NowMs();
    checkPoint = status.checkPoint;
    while (status.currentState == kServiceStartPending) {
        clock_->SleepMs(ServiceWaitInterval(status.waitHint));
        if (!Query(status, error)) {
            ZLOG(error) << "QueryServiceStatusEx failed: " << error;
            lastError_ = error;
            // A failed query ends the wait with lastError_ already set, and the state check below
            // returns false and keeps that code.
            break;
        }
        if (status.checkPoint > checkPoint) {
            since = clock_->NowMs();
            checkPoint = status.checkPoint;
        } else if (clock_->NowMs() - since > status.waitHint) {
            break; // no progress within one wait hint
        }
    }

    if (status.currentState == kServiceRunning) {
        ZLOG(info) << "Service started.";
        lastError_ = 0;
        return true;
    }
    // The service's own exit code is preferred; a timeout code is used only when the exit code is
    // 0.
    if (lastError_ == 0)
        lastError_ = status.win32ExitCode != 0 ? status.win32ExitCode : kErrorServiceRequestTimeout;
    ZLOG(info) << "Service not started.";
    ZLOG(info) << "  Current State: " << status.currentState;
    ZLOG(info) << "  Exit Code: " << status.win32ExitCode;
    ZLOG(info) << "  Check Point: " << status.checkPoint;
    ZLOG(info) << "  Wait Hint: " << status.waitHint;
    return false;
}

bool CServiceCtrl::Stop()
{
    const uint64_t start = clock_->NowMs();
    lastError_ = 0;
    if (!scm_) {
        ZLOG(error) << "OpenSCManager failed: " << kErrorInvalidHandle;
        lastError_ = kErrorInvalidHandle;
        return false;
    }
    ServiceStatus status;
    uint32_t error = 0;
    if (!Query(status, error)) {
        ZLOG(error) << "QueryServiceStatusEx failed: " << error;
        lastError_ = error;
        return false;
    }
    // Already stopped counts as success, and no stop request is sent.
    if (status.currentState == kServiceStopped)
        return true;

    while (status.currentState == kServiceStopPending) {
        clock_->SleepMs(ServiceWaitInterval(status.waitHint));
        if (!Query(status, error)) {
            ZLOG(error) << "QueryServiceStatusEx failed: " << error;
            lastError_ = error;
            return false;
        }
        if (status.currentState == kServiceStopped) {
            ZLOG(info) << "Service stopped successfully.";
            return true;
        }
        // Unlike Start, check-point progress does not extend this wait; only the 30 seconds since
        // entry bound it.
        if (clock_->NowMs() - start > kStopLimitMs) {
            ZLOG(error) << "Service stop timed out.";
            lastError_ = kErrorServiceRequestTimeout;
            return false;
        }
    }

    // ControlStop fills status from the stop request. The loop below starts from that value and is
    // skipped when the service already reports stopped.
    if (const uint32_t err = service_->ControlStop(status)) {
        ZLOG(error) << "ControlService failed: " << err;
        lastError_ = err;
        return false;
    }
    while (status.currentState != kServiceStopped) {
        clock_->SleepMs(status.waitHint);
        if (!Query(status, error)) {
            ZLOG(error) << "QueryServiceStatusEx failed: " << error;
            lastError_ = error;
            return false;
        }
        if (status.currentState == kServiceStopped)
            break;
        if (clock_->NowMs() - start > kStopLimitMs) {
            ZLOG(error) << "Wait timed out.";
            lastError_ = kErrorServiceRequestTimeout;
            return false;
        }
    }
    ZLOG(info) << "Service stopped successfully";
    return true;
}
