#include "service/host/OstrelCloudZarvService.h"

#include "common/config/Logging.h"
#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/Users.h"
#include "service/provision/CertificateDeployment.h"
#include "service/reach/TrustStore.h"
#include "service/redirect/Condition.h"
#include "service/tray_link/FrameReceiver.h"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>
#include <filesystem>

using zarv::text::Utf8ToWide;
using zarv::text::WideToUtf8;
namespace zp = zarv::platform;

namespace {

const wchar_t* const kConfigFileName = L"config.ini";
const wchar_t* const kTrayProgram = L"ostrel-cloud-zarv-frame";

// Runs one creation or start step; what a component throws when it cannot be made is logged,
// and the service goes on without it.
template <class Step>
void Guarded(Step step)
{
    try {
        step();
    } catch (const std::exception& e) {
        ZLOG(error) << e.what();
    } catch (...) {
        ZLOG(error) << "unknown exception";
    }
}

// "a@b" into two parts at `separator`; false unless there are exactly two.
bool SplitTwo(const std::wstring& text, wchar_t separator, std::wstring& first, std::wstring& second)
{
    const size_t at = text.find(separator);
    if (at == std::wstring::npos || text.find(separator, at + 1) != std::wstring::npos)
        return false;
    first = text.substr(0, at);
    second = text.substr(at + 1);
    return true;
}

} // namespace

COstrelCloudZarvService::COstrelCloudZarvService(const std::wstring& serviceName, const std::wstring& displayName,
                                                 const std::wstring& logFolder, zp::Facilities facilities)
    : CBaseService(serviceName, displayName, facilities.serviceHost),
      facilities_(std::move(facilities)),
      logFolder(logFolder)
{
}

COstrelCloudZarvService::~COstrelCloudZarvService()
{
    ZLOG(debug) << "Destruction: COstrelCloudZarvService";
}

bool COstrelCloudZarvService::Init()
{
    const std::weak_ptr<COstrelCloudZarvService> self = weak_from_this();

    // 1.
    receivers = std::make_shared<CChangedObserver>();
    // The trays' sessions: the tray program beside the service, in every user session.
    Guarded([&] {
        frameManager = std::make_shared<CServiceFrameManager>(std::weak_ptr<ITrayLinkService>(self.lock()),
                                                              facilities_.launcher, facilities_.sessions,
                                                              zp::ModuleDir() + L"/" + kTrayProgram);
    });
    // 2.
    Guarded([&] {
        receivers->Append(std::make_shared<CServiceReceiver>(std::weak_ptr<IServiceReceiverHost>(self.lock()),
                                                             facilities_.registry));
    });
    // Second in the list: the service's own reaction to a change comes first.
    Guarded([&] { receivers->Append(std::make_shared<CFrameReceiver>(std::weak_ptr<ITrayLinkService>(self.lock()))); });
    // 3.
    const std::filesystem::path configPath = std::filesystem::path(zp::ProductDir()) / kConfigFileName;
    // 4. The settings are in place before they are published: the receivers compare with them.
    settings = std::make_shared<CSettings>(configPath.wstring());
    if (!settings->Load(false))
        ZLOG(warning) << "Failed to load settings";
    else
        receivers->Publish(&CChangeReceiver::OnSettingsChanged, settings);
    // Update requests to the console session's tray; armed when the threads start.
    Guarded([&] {
        updateChecker = std::make_shared<CUpdateChecker>(std::weak_ptr<ITrayMessenger>(frameManager), facilities_.sessions);
    });
    // 5.
    Guarded([&] {
        userCreator = std::make_shared<CZARVUserCreator>(settings, std::make_shared<CTrustStore>(facilities_.rootStore));
    });
    // 6.
    Guarded([&] {
        auto capturer = std::make_shared<InternalIpCapturer>(facilities_.adapterAddresses, facilities_.networkChanges,
                                                             facilities_.wlan);
        capturer->Initialize();
        if (userCreator)
            capturer->AddListener(userCreator);
        internalIpCapturer = capturer;
    });
    // 7.
    Guarded([&] {
        auto monitor =
            std::make_shared<CNetworkMonitor>(settings, facilities_, MakeNetworkProbeChecks(settings, facilities_));
        monitor->SetReceivers(receivers);
        networkMonitor = monitor;
    });
    // 8.
    Guarded([&] {
        auto worker = std::make_shared<CLocationKeyOntainThread>(settings, CLocationKeyOntainThread::kRetryDelay,
                                                                 CLocationKeyOntainThread::kExchangeLimit,
                                                                 facilities_.rootStore);
        worker->SetReceivers(receivers);
        locationKeyThread = worker;
    });
    // 9.
    Guarded([&] {
        auto executor = std::make_shared<CEventExecuteThread>(settings, facilities_);
        executor->SetReceivers(receivers);
        eventExecutor = executor;
    });
    // 10.
    Guarded([&] {
        auto watcher = std::make_shared<CDirectoryChangeWatcher>(false, 8);
        auto handler = std::make_shared<CDirectoryChangeHandlerService>(std::weak_ptr<IConfigWatchOwner>(self.lock()));
        const uint32_t rc = watcher->AddWatch(configPath.parent_path().wstring(), handler, kConfigFileName);
        if (rc != 0) {
            ZLOG(warning) << "Configuration changes are not watched: " << configPath.parent_path().string()
                          << " error " << rc;
            return;
        }
        directoryWatcher = watcher;
        directoryHandler = handler;
    });
    return true;
}

void COstrelCloudZarvService::Run()
{
    // 1.
    if (facilities_.sessions)
        OnLogon(facilities_.sessions->ConsoleSessionId());
    // 2.
    StartThreads();
    // 3.
    WaitThreads();
    // 4.
    ZLOG(info) << "Main thread Stopped";
}

void COstrelCloudZarvService::StartThreads()
{
    // Held throughout: a stop either comes first, and nothing starts, or finds every thread
    // started and tells it to end.
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    if (stopRequested_) {
        ZLOG(info) << "Stop requested before the threads started: none is started";
        return;
    }
    // 1.
    ZLOG(info) << "--Thread starting...";
    threadsStarted_ = true;
    // 2.
    if (userCreator)
        Guarded([&] { userCreator->Start(); });
    // 3.
    if (locationKeyThread)
        Guarded([&] { locationKeyThread->Start(); });
    // 4.
    if (networkMonitor)
        Guarded([&] { networkMonitor->Start(); });
    // The first update request 5 minutes from now.
    if (updateChecker)
        Guarded([&] { updateChecker->Start(); });
    // 5.
    if (internalIpCapturer)
        Guarded([&] { internalIpCapturer->StartMonitor(); });
}

void COstrelCloudZarvService::OnStop()
{
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    if (stopRequested_)
        return; // a second stop request has nothing more to signal
    // 1.
    ZLOG(info) << "======== Stopping Threads =======";
    stopRequested_ = true;
    {
        std::lock_guard<std::mutex> monitors(sessionMonitorsLock);
        sessionMonitorsClosed = true;
        for (const auto& entry : sessionMonitors)
            entry.second->Stop();
    }
    if (threadsStarted_) {
        // 2. Also cancels an exchange waiting on a server that never answers.
        if (locationKeyThread)
            locationKeyThread->Stop();
        // 3. and 4.: the capturer and the user creator end their threads by joining them, which
        // is WaitThreads' part; here only what stops without waiting.
    }
    // Its thread runs from Init on: no request after this.
    if (updateChecker)
        updateChecker->Stop();
    // The trays run from the first logon on, before the threads start.
    if (frameManager)
        frameManager->StopAll();
    if (threadsStarted_) {
        // 5.
        if (networkMonitor)
            networkMonitor->Stop();
    }
    stopRequestedCv_.notify_all();
}

void COstrelCloudZarvService::OnPreShutdown()
{
    OnStop();
}

void COstrelCloudZarvService::WaitThreads()
{
    {
        // The threads run until told to end; without a stop there is nothing to join yet.
        std::unique_lock<std::mutex> lock(lifecycleLock_);
        stopRequestedCv_.wait(lock, [this] { return stopRequested_; });
    }
    // No configuration change may reach the receivers while the service winds down.
    directoryWatcher.reset();
    {
        std::map<uint32_t, std::shared_ptr<CFileMonitor>> monitors;
        {
            std::lock_guard<std::mutex> guard(sessionMonitorsLock);
            sessionMonitorsClosed = true;
            monitors.swap(sessionMonitors);
        }
        for (const auto& entry : monitors) {
            entry.second->Stop();
            entry.second->Join();
        }
    }
    // 1.
    if (networkMonitor)
        networkMonitor->Join();
    // 2.
    if (locationKeyThread)
        locationKeyThread->Join();
    // The capturer's change threads (step 3 of the stop) end here, joined.
    if (internalIpCapturer)
        internalIpCapturer->StopMonitor();
    // 3.
    if (eventExecutor) {
        eventExecutor->Execute({zarv::redirect::kRevert, {}, {}});
        eventExecutor->Execute({zarv::redirect::kStopResolverAtEnd, {}, {}});
    }
    if (updateChecker)
        updateChecker->Join();
    // Every tray session has ended, or has been ended after the bound.
    if (frameManager)
        frameManager->WaitAllEnded(kTrayStopBound);
    // 4. Aborts a registration in progress, then joins.
    if (userCreator)
        userCreator->Stop();
}

void COstrelCloudZarvService::Cleanup()
{
    ZLOG(info) << "Service stopped";
}

void COstrelCloudZarvService::OnSessionChange(uint32_t eventType, const zp::SessionNotification* eventData)
{
    // 1.
    std::optional<uint32_t> sessionId;
    if (eventData)
        sessionId = eventData->sessionId;
    if (receivers)
        receivers->Publish(&CChangeReceiver::OnSessionEvent, eventType, sessionId);
    if (!sessionId)
        return;
    if (eventType == zp::sessionevent::kSessionLogoff || eventType == zp::sessionevent::kConsoleDisconnect)
        EndSessionMonitor(*sessionId);
    // A logoff ends the session's programs, the tray among them, as the home platform does.
    if (eventType == zp::sessionevent::kSessionLogoff && facilities_.launcher)
        facilities_.launcher->EndSessionPrograms(*sessionId);
}

void COstrelCloudZarvService::EndSessionMonitor(uint32_t sessionId)
{
    std::shared_ptr<CFileMonitor> monitor;
    {
        std::lock_guard<std::mutex> guard(sessionMonitorsLock);
        const auto it = sessionMonitors.find(sessionId);
        if (it == sessionMonitors.end())
            return;
        monitor = it->second;
        sessionMonitors.erase(it);
    }
    monitor->Stop();
    monitor->Join();
}

void COstrelCloudZarvService::ProvisionSession(uint32_t sessionId)
{
    if (!facilities_.sessions || !facilities_.launcher)
        return;
    // The tools run as the session's user; without one nothing is deployed (root never writes
    // a user's profiles).
    zp::UserAccount user;
    std::string problem = "no such session";
    bool found = false;
    for (const zp::SessionRecord& record : facilities_.sessions->List()) {
        if (record.id == sessionId) {
            found = zp::LookUpUser(record.account, user, problem);
            break;
        }
    }
    if (!found) {
        ZLOG(warning) << "No certificate deployment for session " << sessionId << ": " << problem;
        return;
    }
    const CertificateDeployment record = MakeCertificateDeployment(sessionId, user);
    DeployCertificate(record, *facilities_.launcher);
    std::lock_guard<std::mutex> guard(sessionMonitorsLock);
    if (sessionMonitorsClosed || sessionMonitors.count(sessionId) != 0)
        return;
    if (auto monitor = StartProfileMonitor(record, facilities_.launcher))
        sessionMonitors[sessionId] = monitor;
}

void COstrelCloudZarvService::OnLogon(uint32_t sessionId)
{
    // 1.
    const std::wstring name = GetSessionUserName(sessionId);
    std::wstring user, domain;
    GetSessionUserDetails(sessionId, user, domain);
    // 2.
    ZLOG(info) << "Current Logon user is: " << WideToUtf8(name) << " ZARV user Details: " << WideToUtf8(user) << "@"
               << WideToUtf8(domain);
    // 3.
    if (name.empty() || boost::iequals(name, L"SYSTEM"))
        return;
    // 4.
    GetSessionUserDetails(sessionId, user, domain);
    if (frameManager)
        frameManager->Launch(sessionId, logFolder);
    ProvisionSession(sessionId);
    // 5.
    if (locationKeyThread)
        locationKeyThread->StartRetrievingWithPreviousIp();
    // 6.
    SetZarvUser(user, domain);
}

bool COstrelCloudZarvService::SetZarvUser(const std::wstring& user, const std::wstring& domain)
{
    // 1.
    const std::wstring u = user.empty() ? L"unknown" : user;
    const std::wstring d = domain.empty() ? L"unknown" : domain;
    // 2.
    const std::wstring identity = u + L"@" + d;
    ZLOG(info) << "ZARV User Changed to: " << WideToUtf8(identity);
    // 3. The creator forms the same identity under its own lock and re-arms at once.
    if (userCreator)
        userCreator->SetZarvUser(WideToUtf8(u), WideToUtf8(d));
    // 4.
    return !identity.empty();
}

std::wstring COstrelCloudZarvService::GetSessionUserName(uint32_t sessionId)
{
    std::wstring name;
    if (facilities_.sessions)
        name = facilities_.sessions->SessionUserName(sessionId);
    return name.empty() ? std::wstring(L"SYSTEM") : name;
}

void COstrelCloudZarvService::GetSessionUserDetails(uint32_t sessionId, std::wstring& user, std::wstring& domain)
{
    user.clear();
    domain.clear();
    const std::shared_ptr<zp::ISessions> sessions = facilities_.sessions;
    if (sessions) {
        std::wstring name = sessions->UserNameInFormat(sessionId, zp::kNameUserPrincipal);
        if (!name.empty()) {
            if (SplitTwo(name, L'@', user, domain))
                return;
        } else {
            name = sessions->UserNameInFormat(sessionId, zp::kNameSamCompatible);
            if (SplitTwo(name, L'\\', domain, user))
                return;
        }
    }
    user = GetSessionUserName(sessionId);
    domain = sessions ? sessions->ComputerName(zp::kComputerNameDnsDomain) : std::wstring();
    if (domain.empty() && sessions)
        domain = sessions->ComputerName(zp::kComputerNameDnsHostname);
}

bool COstrelCloudZarvService::GetTrayStatus(CNetworkDynamicInfoPtr& snapshot, int32_t& status)
{
    if (!networkMonitor || !locationKeyThread)
        return false;
    snapshot = networkMonitor->GetNetworkDynamicInfo();
    status = EvaluateCondition(snapshot, locationKeyThread->GetLocationKey());
    return true;
}

int COstrelCloudZarvService::EvaluateCondition(const CNetworkDynamicInfoPtr& snapshot, const CLocationKeyPtr& key)
{
    return ::EvaluateCondition(settings, snapshot, key);
}

CNetworkDynamicInfoPtr COstrelCloudZarvService::GetNetworkSnapshot()
{
    return networkMonitor ? networkMonitor->GetNetworkDynamicInfo() : nullptr;
}

bool COstrelCloudZarvService::GetCurrentLocationKey(CLocationKeyPtr& key)
{
    if (!locationKeyThread)
        return false;
    key = locationKeyThread->GetLocationKey();
    return true;
}

bool COstrelCloudZarvService::RetrieveLocationKey(const std::string& externalIp)
{
    if (!locationKeyThread)
        return false;
    locationKeyThread->OnExternalIpChanged(externalIp);
    return true;
}

bool COstrelCloudZarvService::RetrieveLocationKeyWithPreviousIp()
{
    if (!locationKeyThread)
        return false;
    locationKeyThread->StartRetrievingWithPreviousIp();
    return true;
}

bool COstrelCloudZarvService::RestartProbes()
{
    if (!networkMonitor)
        return false;
    networkMonitor->RestartProbes();
    return true;
}

bool COstrelCloudZarvService::GiveLocationKeyToUserCreator(const CLocationKeyPtr& key)
{
    if (!userCreator)
        return false;
    userCreator->OnLocationKeyChanged(key);
    return true;
}
