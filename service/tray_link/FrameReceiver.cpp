/*
 * Turns two change notifications into tray broadcasts through the owning service's messenger: a
 * new location key sends the current status snapshot to every tray, and new settings are sent as
 * they are. Every other event is ignored.
 */
#include "service/tray_link/FrameReceiver.h"

CFrameReceiver::CFrameReceiver(std::weak_ptr<ITrayLinkService> owner) : service(std::move(owner)) {}

// Adapter, address, connection, wireless and session events have no tray message here.
void CFrameReceiver::OnAdaptersChanged(const AdapterMap&, const AdapterMap&) {}
void CFrameReceiver::OnExternalIpChanged(const std::string&) {}
void CFrameReceiver::OnConnectionChanged(bool) {}
void CFrameReceiver::OnWlanNotification(const WlanNotification&) {}
void CFrameReceiver::OnSessionEvent(uint32_t, const std::optional<uint32_t>&) {}

void CFrameReceiver::OnLocationKeyChanged(const CLocationKeyPtr&)
{
    NotifyInfo();
}

void CFrameReceiver::NotifyInfo()
{
    const std::shared_ptr<ITrayLinkService> owner = service.lock();
    if (!owner)
        return;
    const std::shared_ptr<ITrayMessenger> messenger = owner->GetTrayMessenger();
    CNetworkDynamicInfoPtr snapshot;
    int32_t status = 0;
    // Nothing is sent when the service is gone, has no messenger, or GetTrayStatus returns false.
    if (messenger && owner->GetTrayStatus(snapshot, status))
        messenger->Broadcast(CMessageBase(snapshot, status));
}

void CFrameReceiver::OnSettingsChanged(const CSettingsPtr& settings)
{
    const std::shared_ptr<ITrayLinkService> owner = service.lock();
    if (!owner || !settings)
        return;
    if (const std::shared_ptr<ITrayMessenger> messenger = owner->GetTrayMessenger())
        messenger->Broadcast(CMessageBase(settings));
}
