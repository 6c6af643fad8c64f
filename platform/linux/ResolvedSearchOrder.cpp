/*
 * Sets an adapter's DNS servers through resolvectl when systemd-resolved is present, and copies
 * them into the adapter's registry "NameServer" value. SetDnsServerSearchOrder maps the GUID to a
 * link name through the adapters object and converts the servers to UTF-8. It hands them to
 * ApplyLinkDns and writes the registry only after resolvectl succeeded. The free helpers are also
 * used by the resolved stack, which applies the stored value again on a config change.
 */
#include "platform/linux/ResolvedSearchOrder.h"

#include "platform/TcpipStack.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"

#include <sys/stat.h>

namespace zarv::platform {

// Resolved counts as running only when its socket file exists below root. A missing path and a
// file there that is not a socket both give false.
bool ResolvedRuns(const std::filesystem::path& root)
{
    struct stat st {};
    const auto socket = root / "run" / "systemd" / "resolve" / "io.systemd.Resolve";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool RunResolvectl(IProcessLauncher& launcher, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"resolvectl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.mergeStderr = false;
    // The ten-second limit bounds how long a stuck resolvectl can hold the caller.
    options.timeLimit = std::chrono::milliseconds(10000);
    return launcher.Run(argv, options).Succeeded();
}

bool ApplyLinkDns(IProcessLauncher& launcher, const std::string& link, const std::vector<std::string>& servers)
{
    // An empty list is not sent as "dns <link>" with no servers. "revert" drops the link's
    // per-link settings instead.
    if (servers.empty())
        return RunResolvectl(launcher, {"revert", link});
    std::vector<std::string> args{"dns", link};
    args.insert(args.end(), servers.begin(), servers.end());
    return RunResolvectl(launcher, args);
}

CResolvedSearchOrder::CResolvedSearchOrder(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                                           std::function<bool()> resolvedRuns,
                                           std::shared_ptr<IProcessLauncher> launcher)
    : registry_(std::move(registry)), adapters_(std::move(adapters)), resolvedRuns_(std::move(resolvedRuns)),
      launcher_(std::move(launcher))
{
}

uint32_t CResolvedSearchOrder::SetDnsServerSearchOrder(const std::wstring& guid, const std::vector<std::wstring>& servers)
{
    // The check runs once per object, even when several threads call at once. A resolved that
    // starts later is not noticed by this object.
    std::call_once(once_, [this] { available_ = resolvedRuns_(); });
    if (!available_)
        return kWbemInvalidNamespace;
    const std::wstring link = adapters_->FriendlyName(guid);
    if (link.empty())
        return kWbemInvalidNamespace; // no configuration matched the GUID
    std::vector<std::string> narrow;
    std::wstring joined;
    for (const auto& s : servers) {
        narrow.push_back(text::WideToUtf8(s));
        joined += (joined.empty() ? L"" : L",") + s;
    }
    // resolvectl runs before the registry write, so a failure here leaves the stored NameServer as
    // it was.
    if (!ApplyLinkDns(*launcher_, text::WideToUtf8(link), narrow))
        return kWbemFailed;
    std::unique_ptr<IRegistryKey> key;
    // The value is written only when the key opened for writing. Either failure reports
    // kWbemFailed, even though resolved already carries the new servers.
    if (registry_->CreateKey(kTcpipInterfacesKey + guid, RegAccess::Write, key) != kErrorSuccess ||
        key->SetString(L"NameServer", joined) != kErrorSuccess)
        return kWbemFailed;
    return kErrorSuccess;
}

} // namespace zarv::platform
