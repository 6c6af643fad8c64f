/*
 * Runs each redirection event under one lock and dispatches it by type. Adapters are redirected or
 * restored through the network manager; the resolver is started, stopped or has its forwards
 * replaced through the handler's operator. `modified_` keeps the adapters redirected and not yet
 * restored, and `startFailed_` makes later modifications retry a failed start.
 */
#include "service/redirect/EventExecuteThread.h"

#include "common/config/Logging.h"
#include "platform/ServiceManager.h"
#include "platform/TextConv.h"

using zarv::text::Utf8ToWide;
using zarv::text::WideToUtf8;
namespace ev = zarv::redirect;

CEventExecuteThread::CEventExecuteThread(CSettingsPtr settings, const zarv::platform::Facilities& platform)
    : CEventExecuteThread(settings, std::make_shared<CNetworkManager>(platform),
                          std::make_shared<CEventHandlerUnbound>(settings, platform))
{
}

CEventExecuteThread::CEventExecuteThread(CSettingsPtr settings, CNetworkManagerPtr networkManager,
                                         CEventHandlerUnboundPtr resolver)
    : networkManager_(std::move(networkManager)), resolver_(std::move(resolver)), settings_(std::move(settings))
{
}

void CEventExecuteThread::Execute(const CRedirectEvent& event)
{
    std::lock_guard<std::mutex> lock(executionLock_);
    HandleEvent(event);
}

AdapterMap CEventExecuteThread::ModifiedAdapters()
{
    std::lock_guard<std::mutex> lock(executionLock_);
    return modified_;
}

// Taken by value so that kRevert can fill an empty adapter map without touching the caller's
// event.
void CEventExecuteThread::HandleEvent(CRedirectEvent event)
{
    switch (event.type) {
    case ev::kStopResolver:
    case ev::kStopResolverAtEnd:
        // A missing resolver counts as a failed stop and is logged the same way.
        if (!resolver_ || !resolver_->Operator()->StopResolver())
            ZLOG(warning) << "Failed to stop Unbound service";
        break;
    case ev::kModify:
        // Only after a failed start; otherwise repeated connected checks leave a running resolver
        // and its forwards alone.
        if (startFailed_)
            StartResolver(event.externalIp);
        ModifyDns(event.adapters);
        break;
    case ev::kRevertDisconnected:
    case ev::kRevertBypassed:
    case ev::kRevertNoKey:
    case ev::kRevertNowDisconnected:
        RevertDns(event.adapters);
        // Redirection is off; a start is owed only once it is on again (type 7).
        startFailed_ = false;
        // The setting chooses between stopping the resolver and keeping it running with no
        // forwards.
        if (settings_ && settings_->IsStopUnbound()) {
            if (!resolver_ || !resolver_->Operator()->StopResolver())
                ZLOG(warning) << "Failed to stop Unbound service";
        } else if (resolver_) {
            resolver_->Operator()->RemoveAllForwards();
        }
        break;
    case ev::kRevert:
        // An empty map means every adapter we changed. Entries for a GUID already in `modified_`
        // are not replaced, because emplace keeps the first one.
        if (event.adapters.empty()) {
            event.adapters = modified_;
            // Also what this map cannot know of: adapters a crashed run redirected, or a
            // modification that failed after its backup was written.
            if (networkManager_)
                for (auto& [guid, adapter] : networkManager_->AdaptersWithBackup())
                    event.adapters.emplace(guid, adapter);
        }
        RevertDns(event.adapters);
        break;
    case ev::kStartAndModify:
        StartResolver(event.externalIp);
        // Attempted even after a failed start; a resolver that does not run names no listening
        // address, so the adapters then keep their servers until a later check starts it.
        ModifyDns(event.adapters);
        break;
    default:
        break;
    }
}

bool CEventExecuteThread::StartResolver(const std::string& externalIp)
{
    const auto client = resolver_ ? resolver_->Operator()->ServiceCtrl() : nullptr;
    bool started = false;
    // A running resolver is not started again; no control client means the start failed.
    if (client)
        started = client->QueryState() == zarv::platform::kServiceRunning || client->Start();
    // Set on every attempt, so a success clears an earlier failure.
    startFailed_ = !started;
    if (!started) {
        ZLOG(error) << "Failed to start Unbound";
        return false;
    }
    // Clears the old zones first so forwards built for an earlier external address or earlier
    // settings do not linger.
    resolver_->Operator()->RemoveAllForwards();
    resolver_->ConfigureForwards(externalIp);
    return true;
}

void CEventExecuteThread::ModifyDns(const AdapterMap& adapters)
{
    if (!networkManager_ || !resolver_)
        return;
    // Adapters are pointed at the first listening address. With none, no adapter is touched and
    // `modified_` stays as it was.
    const std::vector<std::string> listening = resolver_->GetResolverAddresses();
    if (listening.empty())
        return;
    ZLOG(info) << "======== Modify DNS =======";
    const std::wstring server = Utf8ToWide(listening.front());
    for (const auto& [guid, adapter] : adapters) {
        // Only successful redirections are recorded; failures leave the adapter out of
        // `modified_`.
        if (networkManager_->Redirect(adapter, server) != 0)
            ZLOG(error) << "Failed to modify DNS for: " << WideToUtf8(adapter.friendlyName);
        else
            modified_.emplace(guid, adapter);
    }
}

void CEventExecuteThread::RevertDns(const AdapterMap& adapters)
{
    if (!networkManager_ || adapters.empty())
        return;
    ZLOG(info) << "======== Revert DNS =======";
    // Passed uncalled, so the resolver is asked only if and when the network manager needs its
    // addresses.
    const ResolverAddressSource listening = [this] {
        return resolver_ ? resolver_->GetResolverAddresses() : std::vector<std::string>{};
    };
    for (const auto& [guid, adapter] : adapters) {
        // A failed revert keeps the adapter in `modified_`, so a later kRevert with an empty map
        // tries it again.
        if (networkManager_->Revert(adapter, listening) != 0)
            ZLOG(error) << "Failed to revert DNS for: " << WideToUtf8(adapter.friendlyName);
        else
            modified_.erase(guid);
    }
}
