#include "platform/ProcessLauncher.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

using namespace zarv::platform;

namespace {

ProcessResult Sh(const std::string& script, ProcessOptions options)
{
    return MakeProcessLauncher()->Run({"/bin/sh", "-c", script}, options);
}

ProcessOptions Captured(bool merge = true)
{
    ProcessOptions o;
    o.capture = true;
    o.mergeStderr = merge;
    o.timeLimit = std::chrono::milliseconds(20000);
    return o;
}

} // namespace

TEST(ProcessLauncherTest, CapturesOutputAndErrorAndTheExitCode)
{
    const auto merged = Sh("echo out; echo err >&2; exit 3", Captured());
    EXPECT_EQ(merged.exitCode, 3);
    EXPECT_EQ(merged.output, "out\nerr\n");

    const auto apart = Sh("echo out; echo err >&2", Captured(false));
    EXPECT_EQ(apart.exitCode, 0);
    EXPECT_EQ(apart.output, "out\n");
    EXPECT_EQ(apart.errorOutput, "err\n");

    // Arguments reach the program as they are: no shell word splitting or expansion.
    const auto args = MakeProcessLauncher()->Run({"/bin/echo", "a b", "$HOME", "\"q\""}, Captured());
    EXPECT_EQ(args.output, "a b $HOME \"q\"\n");
}

TEST(ProcessLauncherTest, OutputLargerThanAPipeDoesNotBlockTheProgram)
{
    // Far more than a pipe holds, on both streams; the program only ends if it is read.
    auto options = Captured(false);
    options.outputLimit = 100000;
    const auto r = Sh("head -c 3000000 /dev/zero | tr '\\0' x; head -c 3000000 /dev/zero | tr '\\0' y >&2", options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, std::string(100000, 'x'));
    EXPECT_EQ(r.errorOutput, std::string(100000, 'y'));
}

TEST(ProcessLauncherTest, ADescendantHoldingThePipeDoesNotHoldTheCaller)
{
    // The background sleep keeps the pipe open well past the time limit; the run must end with
    // the program itself.
    auto options = Captured();
    options.timeLimit = std::chrono::milliseconds(10000);
    const auto r = Sh("sleep 30 & echo $!", options);
    EXPECT_EQ(r.exitCode, 0);
    const int sleeper = std::atoi(r.output.c_str());
    ASSERT_GT(sleeper, 0) << r.output;
    ::kill(sleeper, SIGKILL);
}

TEST(ProcessLauncherTest, FailuresToStartAndOverrunsThrow)
{
    EXPECT_THROW(MakeProcessLauncher()->Run({"/nonexistent/tool"}, Captured()), std::system_error);
    EXPECT_THROW(MakeProcessLauncher()->Run({}, Captured()), std::system_error);

    auto options = Captured();
    options.timeLimit = std::chrono::milliseconds(200);
    try {
        MakeProcessLauncher()->Run({"/bin/sleep", "30"}, options);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
    }

    // Without capture the output goes nowhere, and the exit code still comes back.
    ProcessOptions quiet;
    EXPECT_EQ(MakeProcessLauncher()->Run({"/bin/sh", "-c", "echo hidden; exit 4"}, quiet).exitCode, 4);
    EXPECT_EQ(MakeProcessLauncher()->Run({"/bin/sh", "-c", "kill -TERM $$"}, quiet).exitCode, 128 + 15);
}
