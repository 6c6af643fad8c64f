#pragma once
// Runs a helper program to its end: argv is handed over as it is (no shell), standard input is
// /dev/null, and standard output and error are either captured or discarded. Captured output is
// read while the program runs, so a chatty program never blocks on a full pipe.
#include "platform/Users.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarv::platform {

// Lets another thread learn the process id of a run and end the run early. One object serves
// one run. Safe from any thread.
class ProcessControl {
public:
    // Asks the run to end: the program gets SIGTERM at once and SIGKILL when it has not ended
    // within the run's stop grace. Asked before the start, the run does not start. Repeated
    // calls change nothing.
    void RequestStop();
    bool StopRequested() const;
    // The running program's process id; 0 before it started and once it has been waited for.
    int Pid() const;

    // For the launcher: the program started as `pid`; `wake` rouses the launcher's wait.
    void Started(int pid, std::function<void()> wake);
    // For the launcher: the program has been waited for; no wake follows.
    void Ended();

private:
    mutable std::mutex mutex_; // guards stop_, pid_ and wake_
    bool stop_ = false;
    int pid_ = 0;
    std::function<void()> wake_;
};

struct ProcessOptions {
    bool capture = false;
    // Standard error goes into the same text as standard output, in the order it was written.
    bool mergeStderr = true;
    // The program is killed when it has not ended within this time; zero means no limit.
    std::chrono::milliseconds timeLimit{0};
    // Captured bytes beyond this are read and dropped.
    std::size_t outputLimit = 1 << 20;
    // Runs the program as this user: the user's groups and ids, the home as working folder (the
    // root folder when the home is missing) and an environment of HOME, USER, LOGNAME, SHELL
    // and PATH only. The caller's own credentials never change. Empty: as the caller.
    std::optional<UserAccount> runAs;
    // Optional: the run's process id and a stop request from another thread.
    std::shared_ptr<ProcessControl> control;
    // After a stop request, the time the program has to end after SIGTERM before SIGKILL.
    std::chrono::milliseconds stopGrace{5000};
};

// How a run ended. Nothing is thrown: every outcome is a result.
struct ProcessResult {
    enum class End {
        NotStarted, // the program could not be started (bad command line, no such program, no pipe)
        Exited,     // it ended by itself with `exitCode`
        Signaled,   // it was ended by signal `signal`
        TimedOut,   // the time limit was reached and it was killed
    };
    End end = End::Exited;
    int exitCode = 0;        // Exited: the exit status; Signaled: 128 + the signal number; else -1
    int signal = 0;          // Signaled: the signal that ended it; TimedOut: the one that killed it
    int error = 0;           // NotStarted: the errno of the step that failed
    std::string problem;     // NotStarted, TimedOut: what went wrong, in words for the log
    std::string output;      // standard output (and error when merged), as far as it was read
    std::string errorOutput; // standard error when not merged

    // The program ran to its end by itself, whatever its exit status.
    bool Ended() const { return end == End::Exited || end == End::Signaled; }
    // It ended by itself with exit status 0.
    bool Succeeded() const { return end == End::Exited && exitCode == 0; }

    static ProcessResult Exited(int code, std::string output = {});
    static ProcessResult NotStarted(int error, const std::string& what);
};

// The long-lived form: a program that runs in a user's session as that user, on its own.
struct SessionProgramOptions {
    uint32_t session = 0;
    UserAccount user;
    std::string display; // the session's X display (":0"); empty when it has none
};

// A program started in a session. Its process is held by a handle that cannot name another
// process, so no signal ever reaches a reused pid; it is reaped as soon as it ends. Safe from
// any thread.
class IStartedProcess {
public:
    virtual ~IStartedProcess() = default;
    virtual uint32_t Pid() const = 0;
    virtual bool Running() = 0;
    // Asks the program to end (SIGTERM). False when it has already ended.
    virtual bool Terminate() = 0;
};

// Safe from any thread; concurrent runs are independent.
class IProcessLauncher {
public:
    virtual ~IProcessLauncher() = default;
    // argv[0] is a path, or a name looked up on PATH.
    virtual ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options) = 0;

    // Starts argv[0] (a full path; never a shell) as the session's user in a session of its
    // own: default signal handling and an empty signal mask, standard descriptors on
    // /dev/null, no other descriptor inherited. Its environment is the run-as one plus the
    // session's display and X authority, the user's runtime folder and session bus where they
    // exist, and the machine root; nothing else of the caller's. Null, with the reason in
    // `problem`, when it could not be started (its exec failing included).
    virtual std::shared_ptr<IStartedProcess> StartInSession(const std::vector<std::string>& argv,
                                                            const SessionProgramOptions& options,
                                                            std::string& problem)
    {
        (void)argv;
        (void)options;
        problem = "programs in sessions are not supported here";
        return nullptr;
    }
    // SIGTERM to every program started in the session that still runs, the way a logoff ends
    // a session's programs.
    virtual void EndSessionPrograms(uint32_t session) { (void)session; }
};

} // namespace zarv::platform
