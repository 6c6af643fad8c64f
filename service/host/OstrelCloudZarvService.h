#pragma once
// The product's service object: creates every long-lived component in a fixed order, starts
// their threads, waits for them, stops them in order (reverting the adapters and stopping the
// local resolver before the service reports stopped), and handles the logged-on user of every
// session for the user identity.
//
// Threads: Init, Run (StartThreads, WaitThreads) and Cleanup run on the service thread;
// OnStop, OnPreShutdown and OnSessionChange on the dispatcher's thread; OnLogon on both. The
// accessors are safe from any thread once Init has returned: the members are set by Init only,
// before any component thread runs, and stay until the object is destroyed.
#include "common/config/Settings.h"
#include "common/net/LocationKey.h"
#include "common/net/NetworkDynamicInfo.h"
#include "platform/Facilities.h"
#include "service/host/BaseService.h"
#include "service/network/InternalIpCapturer.h"
#include "service/network/NetworkMonitor.h"
#include "service/provision/DirectoryChangeHandlerService.h"
#include "service/provision/DirectoryChangeWatcher.h"
#include "service/provision/ZARVUserCreator.h"
#include "service/reach/LocationKeyOntainThread.h"
#include "service/redirect/ChangedObserver.h"
#include "service/redirect/EventExecuteThread.h"
#include "service/redirect/ServiceReceiver.h"
#include "service/tray_link/UpdateChecker.h"
#include "service/provision/FileMonitor.h"
#include "service/tray_link/ServiceFrameManager.h"
#include "service/tray_link/TrayLinkService.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class COstrelCloudZarvService : public CBaseService,
                                public IServiceReceiverHost,
                                public IConfigWatchOwner,
                                public ITrayLinkService,
                                public std::enable_shared_from_this<COstrelCloudZarvService> {
public:
    // Always owned through a shared pointer: the components get weak references to it.
    COstrelCloudZarvService(const std::wstring& serviceName, const std::wstring& displayName,
                            const std::wstring& logFolder, zarv::platform::Facilities facilities);
    ~COstrelCloudZarvService() override;

    bool Init() override;
    void Run() override;
    void Cleanup() override;
    void OnStop() override;
    void OnPreShutdown() override;
    void OnSessionChange(uint32_t eventType, const zarv::platform::SessionNotification* eventData) override;

    // The user logged on to the session: identity and registration.
    void OnLogon(uint32_t sessionId) override;
    // Records "user@domain" as the identity and triggers registration; whether it is non-empty.
    bool SetZarvUser(const std::wstring& user, const std::wstring& domain);
    // The session's account name; the service's own account ("SYSTEM") when it has no user.
    std::wstring GetSessionUserName(uint32_t sessionId);
    // The session user in principal or SAM form split into user and domain; otherwise the
    // session user name and the computer's DNS domain (or host name).
    void GetSessionUserDetails(uint32_t sessionId, std::wstring& user, std::wstring& domain);

    // The two halves of Run. After a stop, StartThreads starts nothing; WaitThreads returns
    // once a stop was requested and everything has ended.
    void StartThreads();
    void WaitThreads();

    // How long the stop waits for the trays to end before it ends them.
    static constexpr std::chrono::milliseconds kTrayStopBound{10000};

    // Accessors; a component that could not be created is null.
    CSettingsPtr GetSettings() override { return settings; }
    std::shared_ptr<CServiceFrameManager> GetFrameManager() const { return frameManager; }
    std::shared_ptr<CUpdateChecker> GetUpdateChecker() const { return updateChecker; }
    std::shared_ptr<CNetworkMonitor> GetNetworkMonitor() const { return networkMonitor; }
    CLocationKeyOntainThreadPtr GetLocationKeyThread() const { return locationKeyThread; }
    CEventExecuteThreadPtr GetEventExecutor() override { return eventExecutor; }
    std::shared_ptr<CZARVUserCreator> GetUserCreator() const { return userCreator; }
    CChangedObserverPtr GetReceivers() const { return receivers; }
    const std::wstring& GetLogFolder() const { return logFolder; }
    const zarv::platform::Facilities& GetFacilities() const { return facilities_; }
    // The condition code 1..4 for this snapshot and key under the settings in force.
    int EvaluateCondition(const CNetworkDynamicInfoPtr& snapshot, const CLocationKeyPtr& key) override;

    // IServiceReceiverHost
    CNetworkDynamicInfoPtr GetNetworkSnapshot() override;
    bool GetCurrentLocationKey(CLocationKeyPtr& key) override;
    bool RetrieveLocationKey(const std::string& externalIp) override;
    bool RetrieveLocationKeyWithPreviousIp() override;
    bool RestartProbes() override;
    bool GiveLocationKeyToUserCreator(const CLocationKeyPtr& key) override;

    // IConfigWatchOwner
    CSettingsPtr RunningSettings() override { return settings; }
    CChangedObserverPtr ChangeReceivers() override { return receivers; }

    // ITrayLinkService
    std::shared_ptr<ITrayMessenger> GetTrayMessenger() override { return frameManager; }
    bool GetTrayStatus(CNetworkDynamicInfoPtr& snapshot, int32_t& status) override;

private:
    const zarv::platform::Facilities facilities_;

    std::mutex lifecycleLock_; // guards the two flags below; held through StartThreads and OnStop
    std::condition_variable stopRequestedCv_;
    bool stopRequested_ = false;
    bool threadsStarted_ = false;

    // Components, in the order they are declared and released (in reverse).
    CEventExecuteThreadPtr eventExecutor;
    std::shared_ptr<CNetworkMonitor> networkMonitor;
    CLocationKeyOntainThreadPtr locationKeyThread;
    std::shared_ptr<CUpdateChecker> updateChecker;
    CSettingsPtr settings;
    CChangedObserverPtr receivers;
    std::shared_ptr<CZARVUserCreator> userCreator;
    std::shared_ptr<CDirectoryChangeWatcher> directoryWatcher;
    std::shared_ptr<CDirectoryChangeHandlerService> directoryHandler;
    std::shared_ptr<InternalIpCapturer> internalIpCapturer;
    std::wstring logFolder;
    std::shared_ptr<CServiceFrameManager> frameManager;
    // Guards sessionMonitors and sessionMonitorsClosed; taken after lifecycleLock_, never before.
    std::mutex sessionMonitorsLock;
    bool sessionMonitorsClosed = false; // from the stop on, no monitor is added
    // Each session's watch on its user's Firefox profile list, from its logon to its logoff.
    std::map<uint32_t, std::shared_ptr<CFileMonitor>> sessionMonitors;

    // Certificate deployment and the profile-list watch for the session's user.
    void ProvisionSession(uint32_t sessionId);
    // Takes the session's profile monitor out of the table, stops it and joins it.
    void EndSessionMonitor(uint32_t sessionId);
};

using COstrelCloudZarvServicePtr = std::shared_ptr<COstrelCloudZarvService>;
