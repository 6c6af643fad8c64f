#pragma once
// The machine's facilities as one record. A program builds it once, with
// MakeMachineFacilities(), and hands each component the facilities it needs, so no component
// reaches the machine on its own; tests fill a record with fakes instead. The record is a
// plain value whose copies share the facilities, which are safe from any thread.
//
// Which implementation stands behind each platform/ header: see platform/linux/Facilities.cpp.
#include "platform/AdapterAddresses.h"
#include "platform/Adapters.h"
#include "platform/DnsQuery.h"
#include "platform/DnsSearchOrder.h"
#include "platform/NetworkChanges.h"
#include "platform/ProcessLauncher.h"
#include "platform/Registry.h"
#include "platform/RootStore.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceManager.h"
#include "platform/Sessions.h"
#include "platform/TcpipStack.h"
#include "platform/WaitClock.h"
#include "platform/Wlan.h"

#include <memory>

namespace zarv::platform {

struct Facilities {
    std::shared_ptr<IRegistry> registry;
    std::shared_ptr<IServiceManager> serviceManager; // null when the manager cannot be opened
    std::shared_ptr<IProcessLauncher> launcher;
    std::shared_ptr<IWaitClock> clock;
    std::shared_ptr<IAdapters> adapters;
    std::shared_ptr<ITcpipStack> tcpipStack;
    std::shared_ptr<IDnsSearchOrder> dnsSearchOrder;
    std::shared_ptr<IAdapterAddresses> adapterAddresses;
    std::shared_ptr<INetworkChanges> networkChanges;
    std::shared_ptr<IWlan> wlan;
    std::shared_ptr<IDnsQuery> dnsQuery; // direct queries to given servers, no cache
    std::shared_ptr<IRootStore> rootStore; // trust anchors for TLS, the "ROOT" store
    std::shared_ptr<ISessions> sessions; // the stand-in session table
    std::shared_ptr<IServiceHost> serviceHost; // our own service's side of the service manager
    // Each facility added later (sessions, pipes, change monitors, ...) gets its slot here and
    // is built beside the others in MakeMachineFacilities.
};

// The facilities of the machine below the machine root (OSN_ZARV_ROOT, see Machine.h) as it
// is when called.
Facilities MakeMachineFacilities();

} // namespace zarv::platform
