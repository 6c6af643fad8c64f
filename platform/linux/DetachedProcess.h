#pragma once
// Starts a program detached from the caller, the way a service manager starts a service:
// a new session, standard input from /dev/null, standard output and error appended to a log
// file, no inherited descriptors. A small supervisor process waits for the program and writes
// how it ended to a record file ("<pid> exited <code>" or "<pid> signaled <signal>"), so any
// process can later tell how the service ended. Safe from any thread.
#include <string>
#include <sys/types.h>
#include <vector>

namespace zarv::platform::linuxos {

// Returns 0 with the program's pid and its supervisor's, or the errno of the failed step (an
// exec failure included). `extraEnv` ("NAME=value") is added to the caller's environment, an
// entry of the same name replaced.
int SpawnDetached(const std::vector<std::string>& argv, const std::string& outputPath,
                  const std::string& exitRecordPath, pid_t& pid, pid_t& supervisorPid,
                  const std::vector<std::string>& extraEnv = {});

// Closes every descriptor from `first` on. Async-signal-safe.
void CloseDescriptorsFrom(int first);

} // namespace zarv::platform::linuxos
