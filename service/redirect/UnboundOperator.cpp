/*
 * Drives the local resolver through two channels: a service control client for its state and stop,
 * and a process launcher that runs the control tool with commands built by the text helpers. Every
 * tool operation passes through RunChecked, which requires the running service, refuses
 * option-like arguments, bounds the run by the time limit and hands back the output cut at its
 * first zero byte.
 */
#include "service/redirect/UnboundOperator.h"

#include "common/config/Logging.h"
#include "platform/ResolverService.h"
#include "platform/TextConv.h"
#include "service/redirect/UnboundText.h"

#include <optional>

using namespace zarv::platform;
using namespace zarv::unbound;

namespace {

const wchar_t* const kResolverServiceName = L"unbound";

std::shared_ptr<CServiceCtrl> OpenResolverClient(const Facilities& facilities)
{
    try {
        // A missing service is logged and leaves a null client, so every tool operation later
        // finds the service not running.
        return std::make_shared<CServiceCtrl>(kResolverServiceName, facilities);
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

CUnboundOperator::CUnboundOperator(const Facilities& facilities)
    : CUnboundOperator(OpenResolverClient(facilities), DefaultTool(), facilities.launcher)
{
}

CUnboundOperator::CUnboundOperator(std::shared_ptr<CServiceCtrl> client, Tool tool,
                                   std::shared_ptr<IProcessLauncher> launcher)
    : client_(std::move(client)), tool_(std::move(tool)), launcher_(std::move(launcher))
{
}

bool CUnboundOperator::IsRunning()
{
    return client_ && client_->QueryState() == kServiceRunning;
}

std::optional<ProcessResult> CUnboundOperator::RunChecked(const std::vector<std::string>& command, bool capture,
                                                        const std::string& refusal)
{
    if (!IsRunning())
        return std::nullopt;
    // Zones and servers come from the settings and the network (the DNS domain): none may steer the tool.
    if (HasOptionLikeArgument(command)) {
        ZLOG(warning) << refusal;
        return std::nullopt;
    }
    ProcessOptions options;
    options.capture = capture;
    // Error text lands in the output, so the warnings below log what the tool said.
    options.mergeStderr = true;
    options.timeLimit = kToolTimeLimit;
    ProcessResult result = launcher_->Run(command, options);
    if (!result.Ended()) {
        ZLOG(warning) << result.problem;
        return std::nullopt;
    }
    // The text ends at its first zero byte.
    const auto nul = result.output.find('\0');
    if (nul != std::string::npos)
        result.output.resize(nul);
    return result;
}

bool CUnboundOperator::StopResolver()
{
    // No client counts as stopped.
    if (!client_)
        return true;
    if (client_->QueryState() == kServiceStopped)
        return true;
    return client_->Stop();
}

void CUnboundOperator::ForwardAdd(const std::string& zone, const std::string& servers)
{
    if (zone.empty())
        return;
    // The result is ignored; a refused or failed add only leaves its warning.
    RunChecked(ForwardAddCommand(tool_.path, tool_.conf, zone, servers), false,
            "Refused forward zone arguments that read as tool options: " + zone + " " + servers);
}

void CUnboundOperator::ForwardRemove(const std::string& zone)
{
    if (zone.empty())
        return;
    // Logged whenever the tool ended by itself, whatever its exit code.
    if (RunChecked(ForwardRemoveCommand(tool_.path, tool_.conf, zone), false,
                "Refused forward zone arguments that read as tool options: " + zone))
        ZLOG(info) << "remove forward zone: " << zone;
}

std::wstring CUnboundOperator::ListForwards()
{
    // The listing command has no word after the command word, so the check never refuses it and
    // the empty refusal text is never logged.
    const auto result = RunChecked(ListForwardsCommand(tool_.path, tool_.conf), true, {});
    if (!result)
        return {};
    // A failing tool and an empty listing both come back as an empty string.
    if (result->exitCode != 0) {
        ZLOG(warning) << result->output;
        return {};
    }
    return zarv::text::Utf8ToWide(result->output);
}

void CUnboundOperator::RemoveAllForwards()
{
    // Each listed zone is removed in its own tool run; an unreadable listing removes nothing.
    for (const auto& zone : ForwardZoneNames(zarv::text::WideToUtf8(ListForwards())))
        ForwardRemove(zone);
}

bool CUnboundOperator::GetInterfaces(std::vector<std::string>& list)
{
    const auto result = RunChecked(InterfacesCommand(tool_.path, tool_.conf), true, {});
    if (!result)
        return false;
    if (result->exitCode != 0) {
        ZLOG(warning) << result->output;
        return false;
    }
    // The list is replaced only on success; a failure leaves the caller's contents as they were.
    list = SplitInterfaceList(result->output);
    return true;
}
