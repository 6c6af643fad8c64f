/*
 * Pushes an adapter's stored "NameServer" value into resolved as its link's DNS, and flushes
 * resolved's cache. Both use the resolvectl helpers of the search-order code.
 */
#include "platform/linux/ResolvedStack.h"

#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/linux/ResolvConfRender.h"

namespace zarv::platform {

CResolvedStack::CResolvedStack(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                               std::shared_ptr<IProcessLauncher> launcher)
    : registry_(std::move(registry)), adapters_(std::move(adapters)), launcher_(std::move(launcher))
{
}

uint32_t CResolvedStack::NotifyConfigChange(const std::wstring& guid)
{
    const std::wstring link = adapters_->FriendlyName(guid);
    // An unknown GUID returns kErrorFileNotFound before any registry read or process start.
    if (link.empty())
        return kErrorFileNotFound;
    std::wstring value; // empty when there is none: the link goes back to automatic
    ReadAdapterValue(*registry_, guid, L"NameServer", value);
    std::vector<std::string> servers;
    // When no server tokens come out, ApplyLinkDns runs "resolvectl revert" for the link instead
    // of setting servers.
    AppendServerTokens(text::WideToUtf8(value), servers);
    return ApplyLinkDns(*launcher_, text::WideToUtf8(link), servers) ? kErrorSuccess : kErrorInvalidFunction;
}

uint32_t CResolvedStack::FlushResolverCache()
{
    return RunResolvectl(*launcher_, {"flush-caches"}) ? kErrorSuccess : kErrorInvalidFunction;
}

} // namespace zarv::platform
