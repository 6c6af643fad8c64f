#pragma once
// What both forms of starting a program as another user prepare before fork.
#include "platform/Users.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace zarv::platform::linuxos {

// Everything the child of a run-as start needs, made before fork: after fork in a threaded
// process the child may only make plain system calls.
struct RunAsPlan {
    std::string program; // resolved on the user's PATH
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<gid_t> groups;
    uid_t uid;
    gid_t gid;
    std::string workDir;
};

// The plan for running argv as `user` with the run-as environment (HOME, USER, LOGNAME, SHELL,
// PATH). False with the reason when the program is not found on the user's PATH.
bool PlanRunAs(const std::vector<std::string>& argv, const UserAccount& user, RunAsPlan& plan, std::string& problem);

// The child's side, plain system calls only. A failing step writes its errno and number to
// `report` (close-on-exec, so a good exec closes it) and ends the child with 127.
[[noreturn]] void FailChildStep(int report, int step);
// Every signal back to its default action and none blocked: the parent's dispositions and mask
// (the service blocks SIGTERM) must not reach the program.
void ResetChildSignals();
// Takes the plan's groups, gid and uid, enters its working folder and executes the program.
// The steps report as firstStep .. firstStep + 4 (exec).
[[noreturn]] void TakeIdentityAndExec(const RunAsPlan& plan, int report, int firstStep);

} // namespace zarv::platform::linuxos
