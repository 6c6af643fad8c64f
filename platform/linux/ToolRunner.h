#pragma once
// Runs an outside tool with an argument vector (never through a shell), with a time limit.
// Safe from any thread.
#include <string>
#include <vector>

namespace zarv::platform {

// The tool's exit status (0-255); -1 when it could not be started, was killed by a signal or
// ran past `timeoutMs` (it is then killed). Standard output goes to `output` when given,
// otherwise nowhere; standard input is empty.
int RunTool(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr);

} // namespace zarv::platform
