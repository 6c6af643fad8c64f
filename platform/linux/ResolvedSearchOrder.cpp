#include "platform/linux/ResolvedSearchOrder.h"

#include "platform/Machine.h"
#include "platform/TcpipStack.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/linux/ToolRunner.h"

#include <sys/stat.h>

namespace zarv::platform {

bool ResolvedRuns(const std::filesystem::path& root)
{
    struct stat st {};
    const auto socket = root / "run" / "systemd" / "resolve" / "io.systemd.Resolve";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int ApplyLinkDns(const ToolRunnerFn& run, const std::string& link, const std::vector<std::string>& servers)
{
    if (servers.empty())
        return run({"resolvectl", "revert", link});
    std::vector<std::string> argv{"resolvectl", "dns", link};
    argv.insert(argv.end(), servers.begin(), servers.end());
    return run(argv);
}

CResolvedSearchOrder::CResolvedSearchOrder(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                                           std::function<bool()> resolvedRuns, ToolRunnerFn run)
    : registry_(std::move(registry)), adapters_(std::move(adapters)), resolvedRuns_(std::move(resolvedRuns)),
      run_(std::move(run))
{
}

uint32_t CResolvedSearchOrder::SetDnsServerSearchOrder(const std::wstring& guid, const std::vector<std::wstring>& servers)
{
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
    if (ApplyLinkDns(run_, text::WideToUtf8(link), narrow) != 0)
        return kWbemFailed;
    std::unique_ptr<IRegistryKey> key;
    if (registry_->CreateKey(kTcpipInterfacesKey + guid, RegAccess::Write, key) != kErrorSuccess ||
        key->SetString(L"NameServer", joined) != kErrorSuccess)
        return kWbemFailed;
    return kErrorSuccess;
}

std::shared_ptr<IDnsSearchOrder> CreateSystemDnsSearchOrder(std::shared_ptr<IRegistry> registry,
                                                            std::shared_ptr<IAdapters> adapters)
{
    return std::make_shared<CResolvedSearchOrder>(
        std::move(registry), std::move(adapters), [] { return ResolvedRuns(MachineRoot()); },
        [](const std::vector<std::string>& argv) { return RunTool(argv, 10000); });
}

} // namespace zarv::platform
