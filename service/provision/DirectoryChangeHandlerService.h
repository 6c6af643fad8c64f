#pragma once
// The service's reaction to changes of its configuration file: a written file, or one renamed
// onto the configuration path (how an atomic save lands), is loaded into a fresh CSettings
// that is offered to every change receiver. Runs on the delivery thread.
#include "common/config/Settings.h"
#include "service/provision/DirectoryChangeHandler.h"
#include "service/redirect/ChangedObserver.h"

#include <memory>

// What the handler needs of the service object.
class IConfigWatchOwner {
public:
    virtual ~IConfigWatchOwner() = default;
    // The settings in force; null before they are loaded.
    virtual CSettingsPtr RunningSettings() = 0;
    virtual CChangedObserverPtr ChangeReceivers() = 0;
};

class CDirectoryChangeHandlerService : public CDirectoryChangeHandler {
public:
    explicit CDirectoryChangeHandlerService(std::weak_ptr<IConfigWatchOwner> owner) : owner_(std::move(owner)) {}

    void HandleModified(const std::wstring& path) override;
    void HandleRenamed(const std::wstring& oldPath, const std::wstring& newPath) override;

private:
    void LoadAndPublish(const std::wstring& path);

    std::weak_ptr<IConfigWatchOwner> owner_;
};
