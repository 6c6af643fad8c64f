#pragma once
// The platform facilities the adapter DNS editors work with, handed in by their owner.
// A plain record; the facilities themselves are safe from any thread.
#include "platform/Adapters.h"
#include "platform/DnsSearchOrder.h"
#include "platform/Registry.h"
#include "platform/TcpipStack.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Listening addresses of the local resolver (dotted IPv4 text).
using ResolverAddressSource = std::function<std::vector<std::string>()>;

struct AdapterDnsPlatform {
    std::shared_ptr<zarv::platform::IRegistry> registry;
    std::shared_ptr<zarv::platform::IAdapters> adapters;
    std::shared_ptr<zarv::platform::ITcpipStack> stack;
    std::shared_ptr<zarv::platform::IDnsSearchOrder> searchOrder;
    ResolverAddressSource resolverAddresses;
};

// The local resolver's listening addresses as it reports them; "127.0.0.3" when it cannot say.
std::vector<std::string> DefaultResolverAddresses();

// The machine's own facilities. `resolverAddresses` defaults to DefaultResolverAddresses.
AdapterDnsPlatform MakeSystemAdapterDnsPlatform(ResolverAddressSource resolverAddresses = {});
