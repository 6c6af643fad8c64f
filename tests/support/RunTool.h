#pragma once
// Runs a tool for a test through the platform's process launcher: argv as given, a time limit,
// standard output kept in `output` when given. Its exit status; -1 when it did not run to its end.
#include <string>
#include <vector>

namespace zarv::test {

int RunTool(const std::vector<std::string>& argv, int limitMs, std::string* output = nullptr);

} // namespace zarv::test
