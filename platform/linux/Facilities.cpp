// The one place that builds the machine's facilities, and the index from each platform/ header
// to the code behind it on Linux:
//
//   AdapterAddresses.h   CRtnetlinkAdapters         linux/RtnetlinkAdapters.h (parsers: linux/LinkMessages.h)
//   Adapters.h           CRtnetlinkAdapters         linux/RtnetlinkAdapters.h (netlink: linux/NetlinkSocket.h)
//   AppendFile.h         CAppendFile                linux/AppendFile.cpp
//   AtomicFile.h         WriteFileAtomically        linux/AtomicFile.cpp
//   DirectoryChanges.h   CDirectoryChangeReader     linux/DirectoryChanges.cpp (inotify)
//   DnsQuery.h           CUdpDnsQuery               linux/DnsQuery.cpp (messages: linux/DnsMessage.h)
//   DnsSearchOrder.h     CResolvedSearchOrder       linux/ResolvedSearchOrder.h
//   Facilities.h         MakeMachineFacilities      this file
//   LinkTracker.h        CLinkTracker               LinkTracker.cpp (pure)
//   Log.h                Boost.Log core             Log.cpp (sinks: common/config/Logging.h)
//   Machine.h            folders below the root     linux/Machine.cpp
//   NameLookup.h         LookupIPv4                 linux/NameLookup.cpp (glibc's getaddrinfo_a)
//   NamedPipe.h          CNamedPipeEnd              linux/NamedPipe.cpp (SOCK_SEQPACKET under <root>/run/zarv-platform/pipe)
//   NamedSharedMemory.h  POSIX shm and futex        linux/NamedSharedMemory.cpp
//   NetworkChanges.h     CNetlinkChanges            linux/NetlinkChangeSource.h (records: NetworkRecords.h)
//   NetworkParams.h      GetNetworkParamsInfo       linux/NetworkParams.cpp (parser: linux/ResolvConf.h)
//   ProcessIds.h         getpid, gettid             linux/ProcessIds.cpp
//   ProcessLauncher.h    CProcessLauncher           linux/ProcessLauncher.h (in sessions: linux/SessionPrograms.cpp)
//   Registry.h           CRegistryStandIn           standin/RegistryStandIn.h
//   ResolverService.h    paths and registration     linux/ResolverService.cpp
//   RootStore.h          CFileRootStore             linux/FileRootStore.h (system CA store + <root>/var/lib/zarv-platform/roots)
//   ServiceHost.h        CServiceHost               linux/ServiceHost.h (status record: standin/ServiceRecords.h)
//   ServiceManager.h     CServiceDatabase           standin/ServiceDatabase.h (process start: linux/DetachedProcess.h)
//   Sessions.h           CSessionTable              standin/SessionTable.h (table format: Sessions.h)
//   SinceBoot.h          steady clock as text       linux/SinceBoot.cpp
//   TcpipStack.h         CResolvedStack or CResolvConfStack   linux/ResolvedStack.h, linux/ResolvConfStack.h
//   TextConv.h           own UTF-8/UTF-16           TextConv.cpp
//   Users.h              passwd and group database  linux/Users.cpp (user-owned files: linux/SmallFile.cpp)
//   UserFolders.h        folders of a user          linux/UserFolders.cpp, linux/PrivateFolder.cpp
//   WaitClock.h          CSteadyWaitClock           linux/WaitClock.h
//   WinError.h           WinErrorFromErrno          linux/WinError.cpp
//   Wlan.h               CSysfsWlan                 linux/SysfsWlan.h
//
// Throughout, descriptors are owned by linux/UniqueFd.h and whole small files are read with
// linux/SmallFile.h.
#include "platform/Facilities.h"

#include "platform/Machine.h"
#include "platform/linux/NetlinkChangeSource.h"
#include "platform/linux/NetlinkSocket.h"
#include "platform/linux/ProcessLauncher.h"
#include "platform/linux/ResolvConfStack.h"
#include "platform/linux/ResolvedSearchOrder.h"
#include "platform/linux/ResolvedStack.h"
#include "platform/linux/ServiceHost.h"
#include "platform/linux/RtnetlinkAdapters.h"
#include "platform/linux/SysfsWlan.h"
#include "platform/linux/WaitClock.h"
#include "platform/standin/RegistryStandIn.h"
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/SessionTable.h"

#include <system_error>

namespace zarv::platform {

namespace {

// The file-backed stand-in below PlatformStateDir()/registry.
std::shared_ptr<IRegistry> MakeRegistry()
{
    return std::make_shared<standin::CRegistryStandIn>(PlatformStateDir() / "registry");
}

// The stand-in service database; null when its folder cannot be made.
std::shared_ptr<IServiceManager> MakeServiceManager()
{
    const std::filesystem::path dir = standin::DefaultServiceDatabaseDir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return nullptr;
    return std::make_shared<standin::CServiceDatabase>(dir);
}

// Each listed adapter gets its TCP/IP parameters key, as the system creates it when an adapter
// is installed. Every listing dumps the links of the calling thread's network namespace. The
// same object answers for the adapters' addresses and gateways.
std::shared_ptr<CRtnetlinkAdapters> MakeAdapters(std::shared_ptr<IRegistry> registry)
{
    return std::make_shared<CRtnetlinkAdapters>(std::move(registry), "/sys/class/net", [](std::string& error) {
        return linuxos::CNetlinkSocket::OpenRoute(0, error);
    });
}

// systemd-resolved per-link DNS where it runs, otherwise the resolver configuration file
// <root>/etc/resolv.conf rendered from the adapters' "NameServer" values.
std::shared_ptr<ITcpipStack> MakeTcpipStack(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                                             std::shared_ptr<IProcessLauncher> launcher)
{
    if (ResolvedRuns(MachineRoot()))
        return std::make_shared<CResolvedStack>(std::move(registry), std::move(adapters), std::move(launcher));
    return std::make_shared<CResolvConfStack>(std::move(registry), std::move(adapters),
                                              MachineRoot() / "etc" / "resolv.conf",
                                              PlatformStateDir() / "resolv.conf.auto");
}

// systemd-resolved per-link DNS where it runs; elsewhere every call reports the namespace as
// unavailable. Whether it runs is decided once, on first use.
std::shared_ptr<IDnsSearchOrder> MakeDnsSearchOrder(std::shared_ptr<IRegistry> registry,
                                                    std::shared_ptr<IAdapters> adapters,
                                                    std::shared_ptr<IProcessLauncher> launcher)
{
    return std::make_shared<CResolvedSearchOrder>(std::move(registry), std::move(adapters),
                                                  [] { return ResolvedRuns(MachineRoot()); }, std::move(launcher));
}

// Each subscription is its own socket, joined to its groups in the calling thread's namespace.
std::shared_ptr<INetworkChanges> MakeNetworkChanges()
{
    return std::make_shared<CNetlinkChanges>([](uint32_t groups, std::string& error) {
        return linuxos::CNetlinkSocket::OpenRoute(groups, error);
    });
}

} // namespace

Facilities MakeMachineFacilities()
{
    Facilities f;
    f.registry = MakeRegistry();
    f.serviceManager = MakeServiceManager();
    f.launcher = std::make_shared<CProcessLauncher>();
    f.clock = std::make_shared<CSteadyWaitClock>();
    const auto adapters = MakeAdapters(f.registry);
    f.adapters = adapters;
    f.adapterAddresses = adapters;
    f.networkChanges = MakeNetworkChanges();
    f.wlan = std::make_shared<CSysfsWlan>("/sys/class/net", f.adapterAddresses, f.networkChanges);
    f.tcpipStack = MakeTcpipStack(f.registry, f.adapters, f.launcher);
    f.dnsSearchOrder = MakeDnsSearchOrder(f.registry, f.adapters, f.launcher);
    f.sessions = std::make_shared<standin::CSessionTable>(standin::DefaultSessionTablePath());
    f.serviceHost = std::make_shared<CServiceHost>(ServiceStatusPathOfProcess(), f.sessions);
    f.dnsQuery = CreateDnsQuery();
    f.rootStore = MachineRootStore();
    return f;
}

} // namespace zarv::platform
