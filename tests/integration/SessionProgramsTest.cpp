// The launcher's long-lived form with real processes: programs started in a session as its
// user, ended at the session's end, and reaped as they end.
#include "platform/Users.h"
#include "platform/linux/ProcessLauncher.h"
#include "support/Eventually.h"
#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace zarv::platform;

namespace {

// 'Z' for a zombie, 0 once the process is gone altogether.
char ProcessState(uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

using zarv::test::Eventually;

} // namespace

TEST(ProcessLauncherTest, ASessionsProgramsEndWithItAndLeaveNoZombie)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start programs as another user";
    zarv::test::ScratchRoot root;
    SessionProgramOptions options;
    std::string problem;
    ASSERT_TRUE(LookUpUser("nobody", options.user, problem)) << problem;
    options.session = 7;
    auto launcher = std::make_shared<CProcessLauncher>();

    auto seven = launcher->StartInSession({"/bin/sleep", "60"}, options, problem);
    ASSERT_NE(seven, nullptr) << problem;
    options.session = 8;
    auto eight = launcher->StartInSession({"/bin/sleep", "60"}, options, problem);
    ASSERT_NE(eight, nullptr) << problem;
    EXPECT_TRUE(seven->Running());
    EXPECT_TRUE(eight->Running());

    // The end of session 7 ends its program only; it is reaped, not left a zombie.
    launcher->EndSessionPrograms(7);
    EXPECT_TRUE(Eventually([&] { return ProcessState(seven->Pid()) == 0; }));
    EXPECT_FALSE(seven->Running());
    EXPECT_FALSE(seven->Terminate()); // nothing left to signal, whatever now has that pid
    EXPECT_TRUE(eight->Running());

    // A program killed from outside is reaped just the same.
    ASSERT_EQ(::kill(static_cast<pid_t>(eight->Pid()), SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return ProcessState(eight->Pid()) == 0; }));
    EXPECT_FALSE(eight->Running());
}

TEST(ProcessLauncherTest, AProgramThatCannotStartInASessionIsNoProcess)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start programs as another user";
    zarv::test::ScratchRoot root;
    SessionProgramOptions options;
    std::string problem;
    ASSERT_TRUE(LookUpUser("nobody", options.user, problem)) << problem;
    CProcessLauncher launcher;
    struct Case {
        std::vector<std::string> argv;
        std::string problemPart;
    };
    const Case cases[] = {
        {{"/nonexistent/tray"}, "execve"},
        {{"relative-tray"}, "full path"},
        {{}, "full path"},
    };
    for (const auto& c : cases) {
        problem.clear();
        EXPECT_EQ(launcher.StartInSession(c.argv, options, problem), nullptr);
        EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
    }
}
