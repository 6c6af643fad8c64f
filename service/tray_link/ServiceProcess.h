#pragma once
// A program the service starts in a user's session: the tray. It runs as the session's user
// with the session's display, whichever token the caller asks for: an X client never runs as
// root in a user's session. Used by one thread at a time; Process() from any thread.
#include "platform/ProcessLauncher.h"
#include "platform/Sessions.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CServiceProcess {
public:
    // `arguments` follow the program path in argv, as they are (no quoting, no shell).
    CServiceProcess(std::shared_ptr<zarv::platform::IProcessLauncher> launcher,
                    std::shared_ptr<zarv::platform::ISessions> sessions, std::wstring exePath,
                    std::vector<std::string> arguments);

    // Starts the program in the session; its process id, 0 when it could not be started (the
    // reason is logged). `hideWindow` and `useServiceToken` have no meaning here: the program
    // always runs as the session's user.
    uint32_t CreateInSession(uint32_t sessionId, bool hideWindow, bool useServiceToken);

    // The started program; null before a successful start.
    std::shared_ptr<zarv::platform::IStartedProcess> Process();

    const std::wstring& GetExePath() const { return exePath; }
    // The whole argv: the program path, then the arguments.
    std::vector<std::string> Argv() const;

private:
    std::shared_ptr<zarv::platform::IProcessLauncher> launcher;
    std::shared_ptr<zarv::platform::ISessions> sessions;
    const std::wstring exePath;
    const std::vector<std::string> commandLine;
    std::mutex lock; // guards process
    std::shared_ptr<zarv::platform::IStartedProcess> process;
};

using CServiceProcessPtr = std::shared_ptr<CServiceProcess>;
