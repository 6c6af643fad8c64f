#pragma once
// Runs a tool for a test to its end within a time limit: standard output captured, standard
// error kept apart. Safe from any thread.
#include "platform/linux/ProcessLauncher.h"

#include <chrono>
#include <string>
#include <vector>

namespace zarv::test {

inline zarv::platform::ProcessResult RunLimited(const std::vector<std::string>& argv, int limitMs)
{
    zarv::platform::ProcessOptions options;
    options.capture = true;
    options.mergeStderr = false;
    options.timeLimit = std::chrono::milliseconds(limitMs);
    return zarv::platform::CProcessLauncher().Run(argv, options);
}

} // namespace zarv::test
