#pragma once
// A process launcher that records the command lines it is given and answers from a function,
// for checking what the resolver operator asks its tool.
#include "platform/ProcessLauncher.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarv::test {

class FakeProcessLauncher : public platform::IProcessLauncher {
public:
    struct Call {
        std::vector<std::string> argv;
        bool capture;
        std::optional<platform::UserAccount> runAs = {};
        std::chrono::milliseconds timeLimit{0};
    };
    std::vector<Call> calls;
    // Answers a command line. Default: exit code 0, no output.
    std::function<platform::ProcessResult(const std::vector<std::string>&)> answer;

    platform::ProcessResult Run(const std::vector<std::string>& argv, const platform::ProcessOptions& options) override
    {
        calls.push_back({argv, options.capture, options.runAs, options.timeLimit});
        return answer ? answer(argv) : platform::ProcessResult{};
    }

    // The command words after "TOOL -c CONF", joined with spaces, of every call.
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            std::string line;
            for (size_t i = 3; i < c.argv.size(); ++i)
                line += (i > 3 ? " " : "") + c.argv[i];
            out.push_back(line);
        }
        return out;
    }
};

} // namespace zarv::test
