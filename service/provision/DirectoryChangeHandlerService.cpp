#include "service/provision/DirectoryChangeHandlerService.h"

#include "service/provision/PathMatch.h"

void CDirectoryChangeHandlerService::LoadAndPublish(const std::wstring& path)
{
    auto fresh = std::make_shared<CSettings>(path);
    if (!fresh->Load(false))
        return;
    const std::shared_ptr<IConfigWatchOwner> owner = owner_.lock();
    if (!owner)
        return;
    if (const CChangedObserverPtr receivers = owner->ChangeReceivers())
        receivers->Publish(&CChangeReceiver::OnSettingsChanged, CSettingsPtr(fresh));
}

void CDirectoryChangeHandlerService::HandleModified(const std::wstring& path)
{
    LoadAndPublish(path);
}

void CDirectoryChangeHandlerService::HandleRenamed(const std::wstring& /*oldPath*/, const std::wstring& newPath)
{
    const std::shared_ptr<IConfigWatchOwner> owner = owner_.lock();
    if (!owner)
        return;
    const CSettingsPtr running = owner->RunningSettings();
    // Element by element: the watcher joins with "/" while the configuration path may be
    // spelled otherwise, and a save only renames its finished file onto the path.
    if (running && SamePathElements(newPath, running->GetConfigPath()))
        LoadAndPublish(running->GetConfigPath());
}
