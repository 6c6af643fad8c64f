// The service program started several times on one day, once while another copy still runs:
// every start continues the same day's file and no line is torn.
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The parent's environment, copied into each spawned program with only OSN_ZARV_ROOT replaced.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Groups: 1 time with microseconds, 2 program name, 3 and 4 two 8-digit hex fields (3 is what
// PidField matches; 4 equals it on main-thread lines), 5 severity, 6 message text.
const std::regex kLine(
    R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}) (\S+) 0x([0-9a-f]{8}) 0x([0-9a-f]{8}) (trace|debug|info|warning|error|fatal)\] (.*)$)");

// The error_code turns a log folder the program has not made yet into an empty string rather than
// an exception, so WaitForStartLines just polls again.
std::string ReadAll(const fs::path& dir)
{
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        all += zarv::test::ReadFileText(e.path());
    return all;
}

// Formatted like field 3 of kLine, e.g. pid 4660 gives "0x00001234".
std::string PidField(pid_t pid)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(pid));
    return buf;
}

class LoggingTest : public ::testing::Test {
protected:
    // Stops whatever an early ASSERT left running; Stop takes the pid out of running_, so the loop
    // ends.
    void TearDown() override
    {
        while (!running_.empty())
            Stop(running_.back());
    }

    // Returns -1 if posix_spawn fails; only a started pid goes into running_, for TearDown.
    pid_t Start()
    {
        const std::string exe = std::string(ZARV_BINARY_DIR) + "/ostrel-cloud-zarv";
        // Puts the log under root_, so it lands in logDir_; any OSN_ZARV_ROOT already set is
        // dropped by the loop below.
        std::vector<std::string> env{"OSN_ZARV_ROOT=" + root_.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("OSN_ZARV_ROOT=", 0) != 0)
                env.emplace_back(*e);
        }
        // envp points into the strings held by `env`, which must stay unchanged and alive until
        // posix_spawn returns.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = exe, arg1 = "--standalone";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            return -1;
        running_.push_back(pid);
        return pid;
    }

    // Waits (at most 20 s) until the program's product information is in the log.
    bool WaitForStartLines(pid_t pid)
    {
        // Matches a line with this pid in field 3, any value in field 4, and severity info; polled
        // 400 × 50 ms = 20 s.
        const std::regex done("\\[[^\\]]* " + PidField(pid) + " 0x[0-9a-f]{8} info\\] File Version: ");
        for (int i = 0; i < 400; ++i) {
            if (std::regex_search(ReadAll(logDir_), done))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // SIGTERM, then SIGKILL after 20 s. True when the program ended on its own.
    bool Stop(pid_t pid)
    {
        // Removed first, so TearDown never signals this pid a second time, even after SIGKILL.
        running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 400; ++i) {
            int status = 0;
            // Counts as a clean end: exit code 0, or death from the SIGTERM itself.
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                       (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return false;
    }

    zarv::test::TempDir temp_;
    // Depends on declaration order: temp_ must be built before root_ and root_ before logDir_.
    const fs::path root_ = temp_.path();
    const fs::path logDir_ = root_ / "var" / "lib" / "Ostrel Cloud Zarv" / "log";
    std::vector<pid_t> running_;
};

TEST_F(LoggingTest, ProgramStartsOnOneDayShareTheDayFile)
{
    const pid_t first = Start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitForStartLines(first));
    const pid_t second = Start(); // while the first still writes
    ASSERT_GT(second, 0);
    ASSERT_TRUE(WaitForStartLines(second));
    EXPECT_TRUE(Stop(first));
    EXPECT_TRUE(Stop(second));
    const pid_t third = Start(); // after both ended
    ASSERT_GT(third, 0);
    ASSERT_TRUE(WaitForStartLines(third));
    EXPECT_TRUE(Stop(third));

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logDir_))
        names.push_back(e.path().filename().string());
    // Two files means the date changed between starts, so the one-file claim cannot be tested.
    if (names.size() == 2)
        GTEST_SKIP() << "the run crossed midnight";
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{4}-\d{2}-\d{2}\.log)"))) << names[0];

    // Every line whole; each program's product block complete and in its order; the later start
    // appended after the earlier ones.
    std::ifstream in(logDir_ / names[0]);
    std::vector<std::string> banners;
    std::map<std::string, std::vector<std::string>> product;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // ASSERT, so the first line that does not match, such as one torn by the other copy, ends
        // the test.
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        EXPECT_EQ(m[2], "ostrel-cloud-zarv");
        // Field 3 identifies the writing program, e.g. "0x00001234".
        const std::string text = m[6], pid = "0x" + m[3].str();
        if (text == "======== Product Info =======")
            banners.push_back(pid);
        if (text == "======== Product Info =======" || text.rfind("Product ", 0) == 0 ||
            text.rfind("File Version", 0) == 0) {
            // The product block is written at start-up, before any worker thread exists.
            EXPECT_EQ(m[3], m[4]) << "the product block comes from the main thread";
            // Kept per program in file order, so the block's order can be checked.
            product[pid].push_back(text);
        }
    }
    // Banners in start order: the second copy starts only after the first logged its File Version
    // line, and the third after both have ended.
    EXPECT_EQ(banners, (std::vector<std::string>{PidField(first), PidField(second), PidField(third)}));
    for (pid_t pid : {first, second, third}) {
        const auto& texts = product[PidField(pid)];
        // At least four product lines per program; only the first two are checked by text.
        ASSERT_GE(texts.size(), 4u) << PidField(pid);
        EXPECT_EQ(texts[0], "======== Product Info =======");
        EXPECT_EQ(texts[1], "Product Name: Ostrel Cloud Zarv");
    }
}

} // namespace
