#include "service/redirect/UnboundOperator.h"

#include "common/config/Logging.h"
#include "platform/ResolverService.h"
#include "platform/TextConv.h"
#include "service/redirect/UnboundText.h"

#include <system_error>

using namespace zarv::platform;
using namespace zarv::unbound;

namespace {

const wchar_t* const kResolverServiceName = L"unbound";

std::shared_ptr<CServiceCtrl> OpenResolverClient()
{
    try {
        return std::make_shared<CServiceCtrl>(kResolverServiceName);
    } catch (const CServiceException& e) {
        ZLOG(error) << e.what();
        return nullptr;
    }
}

CUnboundOperator::Tool DefaultTool()
{
    const ResolverPaths paths = DefaultResolverPaths();
    return {paths.tool.string(), paths.conf.string()};
}

} // namespace

CUnboundOperator::CUnboundOperator() : CUnboundOperator(OpenResolverClient(), DefaultTool(), MakeProcessLauncher()) {}

CUnboundOperator::CUnboundOperator(std::shared_ptr<CServiceCtrl> client, Tool tool,
                                   std::shared_ptr<IProcessLauncher> launcher)
    : client_(std::move(client)), tool_(std::move(tool)), launcher_(std::move(launcher))
{
}

bool CUnboundOperator::IsRunning()
{
    return client_ && client_->QueryState() == kServiceRunning;
}

int CUnboundOperator::RunProcess(const std::vector<std::string>& argv, bool capture, std::string& output)
{
    output.clear();
    ProcessOptions options;
    options.capture = capture;
    options.mergeStderr = true;
    options.timeLimit = kToolTimeLimit;
    ProcessResult result = launcher_->Run(argv, options);
    if (capture) {
        // The text ends at its first zero byte.
        const auto nul = result.output.find('\0');
        if (nul != std::string::npos)
            result.output.resize(nul);
        output = std::move(result.output);
    }
    return result.exitCode;
}

bool CUnboundOperator::StopResolver()
{
    if (!client_)
        return true;
    if (client_->QueryState() == kServiceStopped)
        return true;
    return client_->Stop();
}

void CUnboundOperator::ForwardAdd(const std::string& zone, const std::string& servers)
{
    if (zone.empty() || !IsRunning())
        return;
    const auto command = ForwardAddCommand(tool_.path, tool_.conf, zone, servers);
    // Zones and servers come from the settings and the network (the DNS domain): none may steer the tool.
    if (HasOptionLikeArgument(command)) {
        ZLOG(warning) << "Refused forward zone arguments that read as tool options: " << zone << " " << servers;
        return;
    }
    try {
        std::string output;
        RunProcess(command, false, output);
    } catch (const std::system_error& e) {
        ZLOG(warning) << e.what();
    }
}

void CUnboundOperator::ForwardRemove(const std::string& zone)
{
    if (zone.empty() || !IsRunning())
        return;
    const auto command = ForwardRemoveCommand(tool_.path, tool_.conf, zone);
    if (HasOptionLikeArgument(command)) {
        ZLOG(warning) << "Refused forward zone arguments that read as tool options: " << zone;
        return;
    }
    try {
        std::string output;
        RunProcess(command, false, output);
        ZLOG(info) << "remove forward zone: " << zone;
    } catch (const std::system_error& e) {
        ZLOG(warning) << e.what();
    }
}

std::wstring CUnboundOperator::ListForwards()
{
    if (!IsRunning())
        return {};
    try {
        std::string output;
        if (RunProcess(ListForwardsCommand(tool_.path, tool_.conf), true, output) != 0) {
            ZLOG(warning) << output;
            return {};
        }
        return zarv::text::Utf8ToWide(output);
    } catch (const std::system_error& e) {
        ZLOG(warning) << e.what();
        return {};
    }
}

void CUnboundOperator::RemoveAllForwards()
{
    for (const auto& zone : ForwardZoneNames(zarv::text::WideToUtf8(ListForwards())))
        ForwardRemove(zone);
}

bool CUnboundOperator::GetInterfaces(std::vector<std::string>& list)
{
    if (!IsRunning())
        return false;
    try {
        std::string output;
        if (RunProcess(InterfacesCommand(tool_.path, tool_.conf), true, output) != 0) {
            ZLOG(warning) << output;
            return false;
        }
        list = SplitInterfaceList(output);
        return true;
    } catch (const std::system_error& e) {
        ZLOG(warning) << e.what();
        return false;
    }
}
