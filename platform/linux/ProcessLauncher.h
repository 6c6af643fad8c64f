#pragma once
// Runs programs with posix_spawn: captured output is read through non-blocking pipes while the
// program runs, and the end is watched through the process's pidfd, so a descendant that keeps
// the pipe open does not hold the caller. Safe from any thread; concurrent runs are independent.
#include "platform/ProcessLauncher.h"

#include <memory>

namespace zarv::platform {

class CProcessLauncher : public IProcessLauncher {
public:
    CProcessLauncher();
    ~CProcessLauncher() override;
    CProcessLauncher(const CProcessLauncher&) = delete;
    CProcessLauncher& operator=(const CProcessLauncher&) = delete;

    ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options) override;

    // The long-lived form (SessionPrograms.cpp): programs stay children of this process, and a
    // reaper thread, started with the first of them and joined by the destructor, reaps each
    // one as it ends.
    std::shared_ptr<IStartedProcess> StartInSession(const std::vector<std::string>& argv,
                                                    const SessionProgramOptions& options,
                                                    std::string& problem) override;
    void EndSessionPrograms(uint32_t session) override;

    struct SessionPrograms;

private:
    std::unique_ptr<SessionPrograms> sessionPrograms_;
};

} // namespace zarv::platform
