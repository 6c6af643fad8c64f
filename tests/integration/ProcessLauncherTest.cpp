#include "platform/linux/ProcessLauncher.h"

#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace zarv::platform;

namespace {

ProcessResult Sh(const std::string& script, ProcessOptions options)
{
    return CProcessLauncher().Run({"/bin/sh", "-c", script}, options);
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
    const auto args = CProcessLauncher().Run({"/bin/echo", "a b", "$HOME", "\"q\""}, Captured());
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

TEST(ProcessLauncherTest, EveryWayARunEndsIsAResult)
{
    using End = ProcessResult::End;
    struct Case {
        std::vector<std::string> argv;
        int timeLimitMs;
        End end;
        int exitCode;
        int signal;
        int error;
        std::string problemPrefix;
        std::string output; // when captured
    };
    const Case cases[] = {
        {{"/nonexistent/tool"}, 20000, End::NotStarted, -1, 0, ENOENT, "cannot start /nonexistent/tool: ", ""},
        {{}, 20000, End::NotStarted, -1, 0, EINVAL, "empty command line: ", ""},
        {{"/bin/sh", "-c", "echo hidden; exit 4"}, 20000, End::Exited, 4, 0, 0, "", "hidden\n"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 20000, End::Signaled, 128 + SIGTERM, SIGTERM, 0, "", ""},
        {{"/bin/sleep", "30"}, 200, End::TimedOut, -1, SIGKILL, 0, "/bin/sleep did not end within 200 ms and was killed", ""},
    };
    for (bool capture : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((c.argv.empty() ? std::string("(empty)") : c.argv.back()) + (capture ? " captured" : " quiet"));
            // Without capture the output goes nowhere, and the result still comes back.
            ProcessOptions options = capture ? Captured() : ProcessOptions{};
            options.timeLimit = std::chrono::milliseconds(c.timeLimitMs);
            const ProcessResult r = CProcessLauncher().Run(c.argv, options);
            EXPECT_EQ(r.end, c.end);
            EXPECT_EQ(r.exitCode, c.exitCode);
            EXPECT_EQ(r.signal, c.signal);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.problem.rfind(c.problemPrefix, 0), 0u) << r.problem;
            EXPECT_EQ(r.Ended(), c.end == End::Exited || c.end == End::Signaled);
            EXPECT_FALSE(r.Succeeded());
            EXPECT_EQ(r.output, capture ? c.output : "");
        }
    }
}

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// As root: a run as `nobody` has nobody's ids and groups and nothing of the caller's
// environment or descriptors, and the caller stays root.
TEST(ProcessLauncherTest, RunsAsAnotherUserWithOnlyThatUsersIdentity)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change to another user";
    zarv::test::ScratchRoot root;
    std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                  std::filesystem::perms::group_exec);
    UserAccount nobody;
    std::string problem;
    ASSERT_TRUE(LookUpUser("nobody", nobody, problem)) << problem;
    ASSERT_NE(nobody.uid, 0u);
    std::filesystem::create_directories(nobody.home);
    ::chown(nobody.home.c_str(), nobody.uid, nobody.gid);
    ::setenv("ZARV_SECRET", "must-not-leak", 1);

    ProcessOptions o = Captured(false);
    o.runAs = nobody;
    const auto id = CProcessLauncher().Run({"id", "-u"}, o);
    ASSERT_TRUE(id.Succeeded()) << id.problem << id.errorOutput;
    EXPECT_EQ(id.output, std::to_string(nobody.uid) + "\n");
    const auto groups = CProcessLauncher().Run({"id", "-G"}, o);
    std::vector<uint32_t> want = nobody.groups;
    std::sort(want.begin(), want.end());
    std::vector<uint32_t> got;
    std::istringstream in(groups.output);
    for (uint32_t g; in >> g;)
        got.push_back(g);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);

    const auto env = CProcessLauncher().Run({"env"}, o);
    ASSERT_TRUE(env.Succeeded()) << env.problem;
    EXPECT_EQ(Lines(env.output),
              (std::vector<std::string>{"HOME=" + nobody.home.string(), "LOGNAME=nobody",
                                        "PATH=/usr/local/bin:/usr/bin:/bin", "SHELL=" + nobody.shell, "USER=nobody"}));
    const auto where = CProcessLauncher().Run({"/bin/sh", "-c", "pwd; ls /proc/self/fd"}, o);
    EXPECT_EQ(where.output, nobody.home.string() + "\n0\n1\n2\n3\n") << "working folder and descriptors";

    o.timeLimit = std::chrono::milliseconds(200);
    EXPECT_EQ(CProcessLauncher().Run({"sleep", "30"}, o).end, ProcessResult::End::TimedOut);
    const auto missing = CProcessLauncher().Run({"no-such-program-zarv"}, o);
    EXPECT_EQ(missing.end, ProcessResult::End::NotStarted);
    EXPECT_EQ(::getuid(), 0u);
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
    ::unsetenv("ZARV_SECRET");
}

// A user whose home is missing runs in the root folder with that as HOME, as a login would.
TEST(ProcessLauncherTest, RunAsWithoutAHomeStartsInTheRootFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change to another user";
    UserAccount nobody;
    std::string problem;
    ASSERT_TRUE(LookUpUser("nobody", nobody, problem)) << problem;
    nobody.home = "/nonexistent-zarv-home";
    ProcessOptions o = Captured();
    o.runAs = nobody;
    const auto r = CProcessLauncher().Run({"/bin/sh", "-c", "pwd; echo $HOME"}, o);
    EXPECT_EQ(r.output, "/\n/\n");
}

namespace {

// Runs `argv` on a thread of its own with a control, for stopping it from the test thread.
struct ControlledRun {
    std::shared_ptr<ProcessControl> control = std::make_shared<ProcessControl>();
    ProcessResult result;
    std::thread thread;

    ControlledRun(std::vector<std::string> argv, ProcessOptions options)
    {
        options.control = control;
        thread = std::thread([this, argv, options] { result = CProcessLauncher().Run(argv, options); });
    }
    ~ControlledRun()
    {
        control->RequestStop();
        if (thread.joinable())
            thread.join();
    }
    // The program's pid once it runs; 0 when it did not start within 20 s.
    int WaitForPid() const
    {
        for (int i = 0; i < 2000 && control->Pid() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return control->Pid();
    }
};

// Waits (bounded) until the file exists and holds a complete line.
std::string WaitForLine(const std::filesystem::path& file)
{
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n')
            return text.substr(0, text.size() - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

} // namespace

// The pid comes out while the program runs, is the program's own, and is cleared once the run
// is over; a stop request ends the program with SIGTERM and keeps what it wrote.
TEST(ProcessLauncherTest, AStopRequestEndsTheProgramWithSigterm)
{
    zarv::test::ScratchRoot root;
    const auto pidFile = root.path() / "pid";
    ProcessOptions o = Captured();
    o.timeLimit = std::chrono::milliseconds(0);
    ControlledRun run({"/bin/sh", "-c", "echo $$ > '" + pidFile.string() + "'; echo started; exec sleep 60"}, o);
    const int pid = run.WaitForPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForLine(pidFile), std::to_string(pid));
    run.control->RequestStop();
    run.thread.join();
    EXPECT_EQ(run.result.end, ProcessResult::End::Signaled);
    EXPECT_EQ(run.result.signal, SIGTERM);
    EXPECT_EQ(run.result.output, "started\n");
    EXPECT_EQ(run.control->Pid(), 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the program is gone";
}

// A program that ignores SIGTERM is killed once the grace has passed; one that handles it ends
// the way it chooses.
TEST(ProcessLauncherTest, AProgramIgnoringTheStopIsKilledAfterTheGrace)
{
    struct Case {
        const char* script;
        ProcessResult::End end;
        int signal;
        int exitCode;
    };
    const Case cases[] = {
        {"trap '' TERM; echo ready > \"$1\"; while :; do sleep 0.05; done", ProcessResult::End::Signaled, SIGKILL,
         128 + SIGKILL},
        {"trap 'exit 7' TERM; echo ready > \"$1\"; while :; do sleep 0.05; done", ProcessResult::End::Exited, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessOptions o = Captured();
        o.timeLimit = std::chrono::milliseconds(0);
        o.stopGrace = std::chrono::milliseconds(300);
        zarv::test::ScratchRoot root;
        const auto ready = root.path() / "ready";
        ControlledRun run({"/bin/sh", "-c", c.script, "sh", ready.string()}, o);
        ASSERT_EQ(WaitForLine(ready), "ready") << "the trap is set";
        run.control->RequestStop();
        run.thread.join();
        EXPECT_EQ(run.result.end, c.end);
        EXPECT_EQ(run.result.signal, c.signal);
        EXPECT_EQ(run.result.exitCode, c.exitCode);
    }
}

// Asked to stop before it started, the run starts nothing.
TEST(ProcessLauncherTest, AStopRequestedBeforeTheStartStartsNothing)
{
    zarv::test::ScratchRoot root;
    const auto marker = root.path() / "ran";
    ProcessOptions o = Captured();
    o.control = std::make_shared<ProcessControl>();
    o.control->RequestStop();
    const auto r = CProcessLauncher().Run({"/bin/sh", "-c", "touch '" + marker.string() + "'"}, o);
    EXPECT_EQ(r.end, ProcessResult::End::NotStarted);
    EXPECT_EQ(r.error, ECANCELED);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(o.control->Pid(), 0);
}
