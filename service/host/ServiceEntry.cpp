#include "service/host/ServiceEntry.h"

#include "common/config/Logging.h"
#include "platform/Machine.h"
#include "platform/ResolverService.h"
#include "platform/TextConv.h"
#include "service/host/ServiceCtrl.h"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>

using namespace zarv::platform;
using zarv::text::WideToUtf8;

namespace {

void LogProductInfo()
{
    VersionInfo v;
    if (!GetVersionInfo(v))
        return;
    ZLOG(info) << "======== Product Info =======";
    ZLOG(info) << "Product Name: " << WideToUtf8(v.productName);
    ZLOG(info) << "Product Version: " << WideToUtf8(v.productVersion);
    ZLOG(info) << "File Version: " << WideToUtf8(v.fileVersion);
}

// Everything one command needs.
struct Command {
    const Facilities& facilities;
    CBaseService& service;
    std::ostream& out;
    std::string name; // the service name as printed
};

// The service counts as installed when the manager can be opened and knows it.
bool IsInstalled(const Command& c)
{
    std::shared_ptr<IServiceHandle> handle;
    return c.facilities.serviceManager && c.facilities.serviceManager->OpenService(c.service.ServiceName(), handle) == 0;
}

int Install(const Command& c)
{
    if (IsInstalled(c)) {
        c.out << c.name << " is already installed\n";
        return 1;
    }
    const auto& scm = c.facilities.serviceManager;
    // A manager that cannot be opened is one this user may not change.
    uint32_t err = kErrorAccessDenied;
    if (scm) {
        ServiceConfig config;
        config.name = c.service.ServiceName();
        config.displayName = c.service.DisplayName();
        config.argv = {WideToUtf8(ModulePath())};
        config.readiness = "reported";
        config.serviceType = c.service.ServiceType();
        config.startType = c.service.StartType();
        err = scm->CreateService(config);
    }
    if (err != 0) {
        c.out << c.name << " failed to install. Error " << err << "\n";
        return 1;
    }
    if (IsInstalled(c))
        scm->SetDescription(c.service.ServiceName(), kServiceDescription);
    c.out << c.name << " installed\n";

    // The local resolver is registered beside us; without it the service still runs and only
    // reports that it cannot start the resolver.
    std::string error;
    if (!RegisterResolverService(scm.get(), FindResolverConfTemplate(), error)) {
        ZLOG(error) << "Failed to install the local resolver: " << error;
        c.out << "Failed to install the local resolver: " << error << "\n";
    }
    return 1;
}

int StartOrStop(const Command& c, bool start)
{
    if (!IsInstalled(c)) {
        c.out << c.name << " is not installed\n";
        return 0;
    }
    try {
        CServiceCtrl ctrl(c.service.ServiceName(), c.facilities);
        if (start)
            ctrl.Start();
        else
            ctrl.Stop();
    } catch (const CServiceException& e) {
        ZLOG(error) << e.what();
    }
    return 0;
}

int Remove(const Command& c)
{
    const std::string path = WideToUtf8(ModulePath());
    const auto Removed = [&] {
        c.out << c.name << " removed.\nYou must delete the file \"" << path << "\" yourself.\n";
        return 1;
    };
    const auto CannotRemove = [&](uint32_t err) {
        c.out << "Can not remove " << c.name << ". Error " << err << "\n";
        return 1;
    };
    if (!IsInstalled(c)) {
        c.out << c.name << " is not installed\n";
        return 1;
    }
    if (!IsInstalled(c))
        return Removed();
    const auto& scm = c.facilities.serviceManager;
    std::shared_ptr<IServiceHandle> handle;
    if (const uint32_t err = scm->OpenService(c.service.ServiceName(), handle))
        return CannotRemove(err);

    uint32_t err = 0;
    try {
        CServiceCtrl ctrl(c.service.ServiceName(), c.facilities);
        if (!ctrl.Stop())
            err = ctrl.LastError() != 0 ? ctrl.LastError() : kErrorServiceRequestTimeout;
        else
            err = scm->DeleteService(c.service.ServiceName());
    } catch (const CServiceException& e) {
        // The registration went away between the test and the client.
        ZLOG(error) << e.what();
        err = kErrorServiceDoesNotExist;
    }
    if (err != 0)
        return CannotRemove(err);
    return Removed();
}

// The service body in the foreground: SIGINT and SIGTERM stop it, so Run returns.
int Standalone(const Command& c)
{
    std::unique_ptr<IStopSignalWatch> watch;
    if (c.facilities.serviceHost) {
        uint32_t err = 0;
        CBaseService* service = &c.service;
        watch = c.facilities.serviceHost->WatchStopSignals([service] { service->OnStop(); }, err);
        if (!watch)
            ZLOG(warning) << "Stop signals are not watched: " << err;
    }
    c.service.Init();
    c.service.Run();
    watch.reset(); // joins the watch: no stop reaches the service after this
    c.service.Cleanup();
    return 0;
}

int RunAsService(const Command& c)
{
    // Started from a console the dispatcher fails at once; nothing is printed either way.
    if (c.facilities.serviceHost)
        c.facilities.serviceHost->StartServiceCtrlDispatcher({c.service.ServiceName(), &CBaseService::ServiceMain});
    return 0;
}

int Dispatch(const std::string& arg, const Command& c)
{
    const bool administrative = boost::iequals(arg, "-install") || boost::iequals(arg, "-start") ||
                                boost::iequals(arg, "-stop") || boost::iequals(arg, "-remove");
    // The service program starts with the stop signals blocked; a command run by hand stays
    // interruptible.
    if (administrative)
        UnblockStopSignals();
    if (boost::iequals(arg, "-install"))
        return Install(c);
    if (boost::iequals(arg, "-start"))
        return StartOrStop(c, true);
    if (boost::iequals(arg, "-stop"))
        return StartOrStop(c, false);
    if (boost::iequals(arg, "-remove"))
        return Remove(c);
    if (boost::iequals(arg, "--standalone"))
        return Standalone(c);
    return RunAsService(c);
}

} // namespace

int RunServiceProgram(int argc, const char* const* argv, const Facilities& facilities, const ServiceFactory& factory,
                      std::ostream& out)
{
    const std::wstring logFolder = ProductDir() + L"/log";
    try {
        zarv::log::InitLogging(logFolder);
    } catch (const std::exception&) {
        // Without a log folder the program still does its work; there is nowhere to say so.
    }
    LogProductInfo();

    int rc = 0;
    {
        const std::shared_ptr<CBaseService> service = factory(kServiceName, kServiceDisplayName, logFolder);
        if (service) {
            const std::string arg = argc > 1 && argv[1] != nullptr ? argv[1] : "";
            rc = Dispatch(arg, Command{facilities, *service, out, WideToUtf8(service->ServiceName())});
        }
        // The service object goes first: its destruction is still logged.
    }
    zarv::log::ShutdownLogging();
    return rc;
}
