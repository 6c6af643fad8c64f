/*
 * Starts the program in a given session as that session's user with its display, and keeps the
 * started process for Process() under a lock. CreateInSession looks the session up in the session
 * table, resolves the record's account to a user, then launches the argv built by Argv(). A
 * missing launcher or table, an unknown session, an unknown user or a failed launch each give 0,
 * and all but the first are logged.
 */
#include "service/tray_link/ServiceProcess.h"

#include "platform/Log.h"
#include "platform/TextConv.h"
#include "platform/Users.h"

using namespace zarv::platform;

CServiceProcess::CServiceProcess(std::shared_ptr<IProcessLauncher> processLauncher, std::shared_ptr<ISessions> sessionTable,
                                 std::wstring path, std::vector<std::string> arguments)
    : launcher(std::move(processLauncher)), sessions(std::move(sessionTable)), exePath(std::move(path)),
      commandLine(std::move(arguments))
{
}

std::vector<std::string> CServiceProcess::Argv() const
{
    // argv[0] is the UTF-8 form of the wide program path; the stored arguments follow unchanged.
    std::vector<std::string> argv{zarv::text::WideToUtf8(exePath)};
    argv.insert(argv.end(), commandLine.begin(), commandLine.end());
    return argv;
}

uint32_t CServiceProcess::CreateInSession(uint32_t sessionId, bool /*hideWindow*/, bool /*useServiceToken*/)
{
    if (!launcher || !sessions)
        return 0;
    SessionProgramOptions options;
    options.session = sessionId;
    bool found = false;
    for (const SessionRecord& record : sessions->List()) {
        if (record.id == sessionId) {
            found = true;
            options.display = record.display;
            std::string problem;
            if (!LookUpUser(record.account, options.user, problem)) {
                ZLOG(warning) << "No user to run " << zarv::text::WideToUtf8(exePath) << " in session " << sessionId
                              << ": " << problem;
                return 0;
            }
        }
    }
    if (!found) {
        ZLOG(warning) << "No user to run " << zarv::text::WideToUtf8(exePath) << " in session " << sessionId
                      << ": no such session";
        return 0;
    }
    std::string problem;
    const std::shared_ptr<IStartedProcess> started = launcher->StartInSession(Argv(), options, problem);
    if (!started) {
        ZLOG(warning) << "Cannot run " << zarv::text::WideToUtf8(exePath) << " in session " << sessionId << ": " << problem;
        return 0;
    }
    // Only a successful start replaces the kept process, so a failed retry leaves the earlier one
    // in Process().
    std::lock_guard<std::mutex> guard(lock);
    process = started;
    return started->Pid();
}

std::shared_ptr<IStartedProcess> CServiceProcess::Process()
{
    std::lock_guard<std::mutex> guard(lock);
    return process;
}
