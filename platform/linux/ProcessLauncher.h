#pragma once
// Runs programs with posix_spawn: captured output is read through non-blocking pipes while the
// program runs, and the end is watched through the process's pidfd, so a descendant that keeps
// the pipe open does not hold the caller. Safe from any thread; concurrent runs are independent.
#include "platform/ProcessLauncher.h"

namespace zarv::platform {

class CProcessLauncher : public IProcessLauncher {
public:
    ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options) override;
};

} // namespace zarv::platform
