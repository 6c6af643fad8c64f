#pragma once
// Runs a helper program to its end: argv is handed over as it is (no shell), standard input is
// /dev/null, and standard output and error are either captured or discarded. Captured output is
// read while the program runs, so a chatty program never blocks on a full pipe.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform {

struct ProcessOptions {
    bool capture = false;
    // Standard error goes into the same text as standard output, in the order it was written.
    bool mergeStderr = true;
    // The program is killed when it has not ended within this time; zero means no limit.
    std::chrono::milliseconds timeLimit{0};
    // Captured bytes beyond this are read and dropped.
    std::size_t outputLimit = 1 << 20;
};

struct ProcessResult {
    int exitCode = 0;        // the exit status, or 128 + signal number for a program ended by a signal
    bool signaled = false;   // ended by a signal
    std::string output;      // standard output (and error when merged)
    std::string errorOutput; // standard error when not merged
};

// Safe from any thread; concurrent runs are independent.
class IProcessLauncher {
public:
    virtual ~IProcessLauncher() = default;
    // argv[0] is a path, or a name looked up on PATH. Throws std::system_error when the pipe or
    // the process cannot be created, and when the time limit ended the program.
    virtual ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options) = 0;
};

std::shared_ptr<IProcessLauncher> MakeProcessLauncher();

} // namespace zarv::platform
