#include "service/redirect/AdapterDnsPlatform.h"

std::vector<std::string> DefaultResolverAddresses()
{
    return {"127.0.0.3"};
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
