#include "platform/linux/ToolRunner.h"

#include "platform/ProcessLauncher.h"

#include <system_error>

namespace zarv::platform {

int RunTool(const std::vector<std::string>& argv, int timeoutMs, std::string* output)
{
    ProcessOptions options;
    options.capture = output != nullptr;
    options.mergeStderr = false; // the tool's complaints are not part of its answer
    options.timeLimit = std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1);
    try {
        ProcessResult result = MakeProcessLauncher()->Run(argv, options);
        if (output != nullptr)
            output->append(result.output);
        return result.signaled ? -1 : result.exitCode;
    } catch (const std::system_error&) {
        return -1; // could not be started, or killed at the time limit
    }
}

} // namespace zarv::platform
