#include "service/redirect/AdapterDnsPlatform.h"

#include "service/redirect/EventHandlerUnbound.h"

std::vector<std::string> DefaultResolverAddresses()
{
    // Asked of the resolver itself, through a handler without settings. When it cannot answer
    // (stopped, not installed), its own address is still kept out of a restored server list:
    // pointing an adapter back at a resolver that is not running would leave it without DNS.
    auto addresses = CEventHandlerUnbound(nullptr).GetResolverAddresses();
    if (addresses.empty())
        addresses.emplace_back("127.0.0.3");
    return addresses;
}

AdapterDnsPlatform MakeSystemAdapterDnsPlatform(ResolverAddressSource resolverAddresses)
{
    AdapterDnsPlatform p;
    p.registry = zarv::platform::CreateMachineRegistry();
    p.adapters = zarv::platform::CreateSystemAdapters(p.registry);
    p.stack = zarv::platform::CreateSystemTcpipStack(p.registry, p.adapters);
    p.searchOrder = zarv::platform::CreateSystemDnsSearchOrder(p.registry, p.adapters);
    p.resolverAddresses = resolverAddresses ? std::move(resolverAddresses) : ResolverAddressSource(DefaultResolverAddresses);
    return p;
}
