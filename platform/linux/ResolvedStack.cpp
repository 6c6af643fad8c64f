#include "platform/linux/ResolvedStack.h"

#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/linux/ResolvConfRender.h"
#include "platform/linux/ResolvConfStack.h"
#include "platform/linux/ToolRunner.h"

namespace zarv::platform {

CResolvedStack::CResolvedStack(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                               ToolRunnerFn run)
    : registry_(std::move(registry)), adapters_(std::move(adapters)), run_(std::move(run))
{
}

uint32_t CResolvedStack::NotifyConfigChange(const std::wstring& guid)
{
    const std::wstring link = adapters_->FriendlyName(guid);
    if (link.empty())
        return kErrorFileNotFound;
    std::unique_ptr<IRegistryKey> key;
    std::wstring value;
    if (registry_->OpenKey(kTcpipInterfacesKey + guid, RegAccess::Read, key) == kErrorSuccess)
        QueryString(*key, L"NameServer", value);
    std::vector<std::string> servers;
    AppendServerTokens(text::WideToUtf8(value), servers);
    return ApplyLinkDns(run_, text::WideToUtf8(link), servers) == 0 ? kErrorSuccess : kErrorInvalidFunction;
}

uint32_t CResolvedStack::FlushResolverCache()
{
    return run_({"resolvectl", "flush-caches"}) == 0 ? kErrorSuccess : kErrorInvalidFunction;
}

std::shared_ptr<ITcpipStack> CreateSystemTcpipStack(std::shared_ptr<IRegistry> registry,
                                                    std::shared_ptr<IAdapters> adapters)
{
    if (ResolvedRuns(MachineRoot()))
        return std::make_shared<CResolvedStack>(std::move(registry), std::move(adapters),
                                                [](const std::vector<std::string>& argv) { return RunTool(argv, 10000); });
    return std::make_shared<CResolvConfStack>(std::move(registry), std::move(adapters),
                                              MachineRoot() / "etc" / "resolv.conf",
                                              PlatformStateDir() / "resolv.conf.auto");
}

} // namespace zarv::platform
