#include "platform/linux/NetlinkChangeSource.h"

#include "platform/WinError.h"

namespace zarv::platform {

CNetlinkChangeSource::CNetlinkChangeSource(std::unique_ptr<linuxos::CNetlinkSocket> socket, linuxos::UniqueFd cancel)
    : socket_(std::move(socket)), cancel_(std::move(cancel))
{
}

uint32_t CNetlinkChangeSource::Wait(NetworkChangeBatch&, int) { return kErrorInvalidFunction; }
uint32_t CNetlinkChangeSource::Take(NetworkChangeBatch&) { return kErrorInvalidFunction; }
int CNetlinkChangeSource::Descriptor() const { return socket_ ? socket_->Fd() : -1; }
void CNetlinkChangeSource::Cancel() {}
bool CNetlinkChangeSource::Cancelled() const { return false; }
uint32_t CNetlinkChangeSource::Drain(NetworkChangeBatch&) { return kErrorInvalidFunction; }

CNetlinkChanges::CNetlinkChanges(SocketSource openSocket) : openSocket_(std::move(openSocket)) {}

uint32_t CNetlinkChanges::Open(uint32_t, std::unique_ptr<INetworkChangeSource>&, std::string& error)
{
    error = "not implemented";
    return kErrorInvalidFunction;
}

uint32_t CNetlinkChanges::KernelGroups(uint32_t) { return 0; }

} // namespace zarv::platform
