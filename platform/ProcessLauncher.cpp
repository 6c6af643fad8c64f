#include "platform/ProcessLauncher.h"

#include <system_error>

namespace zarv::platform {

ProcessResult ProcessResult::Exited(int code, std::string output)
{
    ProcessResult r;
    r.exitCode = code;
    r.output = std::move(output);
    return r;
}

ProcessResult ProcessResult::NotStarted(int error, const std::string& what)
{
    ProcessResult r;
    r.end = End::NotStarted;
    r.exitCode = -1;
    r.error = error;
    r.problem = what + ": " + std::system_category().message(error);
    return r;
}

} // namespace zarv::platform
