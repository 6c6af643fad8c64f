#include "platform/NetworkParams.h"

#include "platform/Log.h"
#include "platform/Machine.h"
#include "platform/WinError.h"
#include "platform/linux/ResolvConf.h"
#include "platform/linux/SmallFile.h"

#include <cerrno>
#include <new>

namespace zarv::platform {

namespace {

// A resolver configuration is a few lines; reading stops here so a runaway file cannot take
// the service's memory.
constexpr size_t kMaxResolvConfBytes = 1 << 20;

// Reads a whole file (up to the limit). On failure returns false with a Windows error code.
bool ReadFile(const std::filesystem::path& path, std::string& text, uint32_t& error)
{
    if (linuxos::ReadSmallFile(path, text, kMaxResolvConfBytes))
        return true;
    error = (errno == ENOENT || errno == ENOTDIR) ? kErrorFileNotFound
            : (errno == EACCES || errno == EPERM) ? kErrorAccessDenied
                                                  : kErrorGenFailure;
    return false;
}

} // namespace

std::shared_ptr<NetworkParams> GetNetworkParamsInfo()
{
    try {
        const std::filesystem::path root = MachineRoot();
        std::string text;
        uint32_t error = 0;
        if (!ReadFile(root / "etc" / "resolv.conf", text, error)) {
            ZLOG(error) << "GetNetworkParams failed with error: " << error;
            return nullptr;
        }
        auto params = std::make_shared<NetworkParams>(ParseResolvConf(text));
        if (UsesResolvedStub(*params)) {
            // systemd-resolved's own file names the servers it forwards to; where it is not
            // running the file is absent and the stub stays the answer.
            std::string upstreamText;
            if (ReadFile(root / "run" / "systemd" / "resolve" / "resolv.conf", upstreamText, error)) {
                NetworkParams upstream = ParseResolvConf(upstreamText);
                params->dnsServers = std::move(upstream.dnsServers);
                if (!upstream.domainName.empty())
                    params->domainName = std::move(upstream.domainName);
            }
        }
        return params;
    } catch (const std::bad_alloc&) {
        ZLOG(error) << "Error allocating memory needed to call GetNetworkParams";
        return nullptr;
    }
}

} // namespace zarv::platform
