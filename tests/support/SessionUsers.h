#pragma once
// Session users for integration tests: users made with useradd and always removed, and the
// records that the fake tray program (tests/faketray) writes for each of its runs.
#include "platform/Users.h"
#include "support/RunLimited.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zarv::test {

// A user made with useradd for one test and always removed, its home below the machine root
// (which must be set before).
class TestUser {
public:
    explicit TestUser(const std::string& name) : name_(name)
    {
        RunLimited({"userdel", "-f", name_}, 30000); // a leftover of an interrupted run
        const auto r = RunLimited({"useradd", "-M", "-d", "/home/" + name_, "-s", "/bin/sh", name_}, 30000);
        made_ = r.Succeeded();
        std::string problem;
        if (made_ && platform::LookUpUser(name_, account, problem)) {
            std::filesystem::create_directories(account.home);
            [[maybe_unused]] const int rc = ::chown(account.home.c_str(), account.uid, account.gid);
        } else {
            made_ = false;
        }
    }
    ~TestUser()
    {
        // Forced: a tray of the user may still be on its way out after its SIGTERM.
        if (made_)
            RunLimited({"userdel", "-f", name_}, 30000);
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;
    bool Made() const { return made_; }
    platform::UserAccount account;

private:
    std::string name_;
    bool made_ = false;
};

// A user name for this test process: `tag` after a prefix and the pid.
inline std::string UniqueUserName(const char* tag)
{
    return "zlk" + std::to_string(::getpid() % 100000) + tag;
}

// The lines the fake tray of `uid` recorded in `dir`, one list per run, in start order by pid.
inline std::vector<std::vector<std::string>> TrayRecords(const std::filesystem::path& dir, uint32_t uid)
{
    std::vector<std::pair<long, std::vector<std::string>>> runs;
    const std::string prefix = "record-" + std::to_string(uid) + "-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) != 0)
            continue;
        std::ifstream in(e.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        runs.emplace_back(std::stol(n.substr(prefix.size())), lines);
    }
    std::sort(runs.begin(), runs.end());
    std::vector<std::vector<std::string>> out;
    for (auto& r : runs)
        out.push_back(r.second);
    return out;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The rest of every line that starts with `prefix`.
inline std::vector<std::string> LinesStarting(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l.substr(prefix.size()));
    return out;
}

} // namespace zarv::test
