/*
 * Runs argv once through the platform launcher with a time limit, capturing standard output only
 * when the caller asks for it. Any end other than a normal exit becomes -1.
 */
#include "support/RunTool.h"

#include "platform/linux/ProcessLauncher.h"

namespace zarv::test {

int RunTool(const std::vector<std::string>& argv, int limitMs, std::string* output)
{
    zarv::platform::ProcessOptions options;
    options.capture = output != nullptr;
    options.mergeStderr = false;
    options.timeLimit = std::chrono::milliseconds(limitMs);
    const zarv::platform::ProcessResult r = zarv::platform::CProcessLauncher().Run(argv, options);
    if (output != nullptr)
        *output = r.output;
    return r.end == zarv::platform::ProcessResult::End::Exited ? r.exitCode : -1;
}

} // namespace zarv::test
