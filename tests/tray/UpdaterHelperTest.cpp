/*
 * Tests CUpdaterHelper against a scripted launcher. The Updater fixture builds a helper with a 30
 * s check limit and a 60 s installation limit. Script answers a call whose argv[1] is "/justcheck"
 * with the check step, and any other call with the installation step. The tests cover which check
 * results start the installation, the options each run gets, CheckNow's result, requests skipped
 * while a run is in progress, and releasing the helper from its own completion callback.
 */
#include "tray/core/UpdaterHelper.h"

#include "support/LogRecorder.h"
#include "support/ScriptedProcessLauncher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace zarv::test;
using zarv::platform::ProcessResult;
using Step = ScriptedProcessLauncher::Step;

namespace {

// The two limits differ, so the test can tell which one each call received.
constexpr std::chrono::milliseconds kCheckLimit{30000};
constexpr std::chrono::milliseconds kInstallLimit{60000};

struct Updater {
    std::shared_ptr<ScriptedProcessLauncher> launcher = std::make_shared<ScriptedProcessLauncher>();
    std::shared_ptr<CUpdaterHelper> helper =
        std::make_shared<CUpdaterHelper>(launcher, "/opt/zarv/ZARVUpdater", kCheckLimit, kInstallLimit);

    // Check and installation answer with these steps.
    void Script(Step check, Step install)
    {
        launcher->script = [check, install](const std::vector<std::string>& argv) {
            // The size check keeps argv[1] from being read when a call has only the program path.
            return argv.size() > 1 && argv[1] == "/justcheck" ? check : install;
        };
    }
    // Waits for the worker to have finished everything queued: a stop joins it.
    void Drain() { helper->Stop(); }
};

// A step that ends normally with the given exit code and output and does not hang.
Step Exit(int code, std::string output = {})
{
    return {ProcessResult::Exited(code, std::move(output)), false};
}

// A step the launcher holds open until the run is stopped.
Step Hang()
{
    return {ProcessResult::Exited(0), true};
}

// Polls every 10 ms up to 1000 times, roughly 10 s. It checks once more at the end, so a condition
// met during the last sleep still counts.
bool WaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

} // namespace

TEST(UpdaterHelperTest, OnlyACheckAnsweringZeroStartsTheInstallation)
{
    struct Case {
        const char* what;
        Step check;
        std::vector<std::string> runs;
    };
    // A timed-out and a signaled result are built field by field, since no helper is used for them
    // here.
    Step timedOut;
    timedOut.result.end = ProcessResult::End::TimedOut;
    timedOut.result.exitCode = -1;
    timedOut.result.problem = "did not end within 30000 ms and was killed";
    Step signaled;
    signaled.result.end = ProcessResult::End::Signaled;
    signaled.result.signal = 9;
    signaled.result.exitCode = 137;
    // Only "update available" (exit 0) leads to a second run. Every other check result stops after
    // "/justcheck".
    const Case cases[] = {
        {"update available", Exit(0), {"/justcheck", "/silentall -nofreqcheck"}},
        {"no update", Exit(1), {"/justcheck"}},
        {"other code", Exit(255), {"/justcheck"}},
        {"not startable", {ProcessResult::NotStarted(ENOENT, "cannot start"), false}, {"/justcheck"}},
        {"check hung and was killed", timedOut, {"/justcheck"}},
        {"check ended by a signal", signaled, {"/justcheck"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder log;
        Updater u;
        u.Script(c.check, Exit(0, "installed"));
        u.helper->OnCheckUpdate();
        ASSERT_TRUE(u.launcher->WaitForCalls(c.runs.size()));
        if (c.runs.size() == 2) {
            // Waits for the installation's result to be logged, so Drain's stop comes after the
            // run has been logged.
            ASSERT_TRUE(WaitFor([&] { return log.ContainsPrefix("Updater exit code: "); }));
        }
        u.Drain();
        EXPECT_EQ(u.launcher->Arguments(), c.runs);
        for (const auto& call : u.launcher->Calls()) {
            EXPECT_EQ(call.argv[0], "/opt/zarv/ZARVUpdater");
            EXPECT_TRUE(call.options.capture) << "output read while it runs";
            EXPECT_LE(call.options.outputLimit, CUpdaterHelper::kOutputLimit);
            EXPECT_TRUE(call.options.control);
            EXPECT_EQ(call.options.stopGrace, std::chrono::milliseconds(5000));
            EXPECT_FALSE(call.options.runAs) << "runs as the tray's user, with its environment";
        }
        EXPECT_EQ(u.launcher->Calls()[0].options.timeLimit, kCheckLimit);
        if (c.runs.size() == 2) {
            EXPECT_EQ(u.launcher->Calls()[1].options.timeLimit, kInstallLimit);
            EXPECT_TRUE(log.Contains(zarv::log::info, "Updater exit code: 0 output: installed"));
        }
    }
}

TEST(UpdaterHelperTest, CheckNowGivesTheExitCodeOrTheNoCodeValue)
{
    struct Case {
        Step step;
        uint32_t code;
    };
    Step signaled;
    signaled.result.end = ProcessResult::End::Signaled;
    signaled.result.signal = 15;
    signaled.result.exitCode = 143;
    // 4294967295 is the largest uint32_t. CheckNow gives it when there is no exit code: after a
    // signal or a failed start.
    const Case cases[] = {
        {Exit(0), 0u},
        {Exit(3), 3u},
        {signaled, 4294967295u},
        {{ProcessResult::NotStarted(EACCES, "cannot start"), false}, 4294967295u},
    };
    for (const auto& c : cases) {
        Updater u;
        u.Script(c.step, Exit(0));
        EXPECT_EQ(u.helper->CheckNow(), c.code);
    }
}

TEST(UpdaterHelperTest, AnInstallationThatCannotStartLogsTheNoCodeValue)
{
    LogRecorder log;
    Updater u;
    u.Script(Exit(0), {ProcessResult::NotStarted(ENOENT, "cannot start /opt/zarv/ZARVUpdater"), false});
    u.helper->OnCheckUpdate();
    ASSERT_TRUE(WaitFor([&] { return log.ContainsPrefix("Updater exit code: "); }));
    u.Drain();
    // The installation never started, so the no-code value is logged with empty output.
    EXPECT_TRUE(log.Contains(zarv::log::info, "Updater exit code: 4294967295 output: "));
}

TEST(UpdaterHelperTest, ARequestWhileARunIsInProgressIsSkipped)
{
    for (bool duringCheck : {true, false}) {
        SCOPED_TRACE(duringCheck ? "during the check" : "during the installation");
        LogRecorder log;
        Updater u;
        // During the check the check hangs. Otherwise the check exits 0 and the installation
        // hangs.
        u.Script(duringCheck ? Hang() : Exit(0), Hang());
        u.helper->OnCheckUpdate();
        ASSERT_TRUE(u.launcher->WaitForHanging());
        // The pid of the hanging run: the first pid for the check, the next for the installation.
        EXPECT_EQ(u.helper->UpdaterProcessId(), ScriptedProcessLauncher::kFirstPid + (duringCheck ? 0 : 1));
        const auto runs = u.launcher->Calls().size();
        u.helper->OnCheckUpdate();
        u.helper->OnCheckUpdate();
        EXPECT_TRUE(log.Contains(zarv::log::info, "Update check skipped: an updater run is in progress"));

        // The stop ends the hanging run and joins the worker; nothing runs afterwards.
        u.helper->Stop();
        EXPECT_EQ(u.launcher->Stopped(), 1);
        EXPECT_EQ(u.launcher->Calls().size(), runs);
        // After the stop, no updater process is recorded.
        EXPECT_EQ(u.helper->UpdaterProcessId(), -1);
        // After Stop, neither a new request nor a direct RunAsync starts a run.
        u.helper->OnCheckUpdate();
        u.helper->RunAsync({"/silentall", "-nofreqcheck"}, nullptr);
        EXPECT_EQ(u.launcher->Calls().size(), runs);
    }
}

TEST(UpdaterHelperTest, ANewRequestRunsOnceTheLastRunEnded)
{
    Updater u;
    // The check exits 1, so no installation follows, and the second call can only be a second
    // check.
    u.Script(Exit(1), Exit(0));
    u.helper->OnCheckUpdate();
    ASSERT_TRUE(u.launcher->WaitForCalls(1));
    // The worker has to leave the run behind before the next request counts.
    for (int i = 0; i < 1000 && u.launcher->Calls().size() < 2; ++i) {
        u.helper->OnCheckUpdate();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    u.Drain();
    EXPECT_GE(u.launcher->Calls().size(), 2u);
}

TEST(UpdaterHelperTest, ReleasingTheHelperFromItsOwnCompletionIsSafe)
{
    Updater u;
    u.Script(Exit(0), Exit(0));
    std::promise<void> done;
    auto helper = u.helper;
    // From here on, the local helper is the only owner.
    u.helper.reset();
    std::weak_ptr<CUpdaterHelper> weak = helper;
    helper->RunAsync({"/silentall"}, [&done, &helper](uint32_t, const std::wstring&) {
        // Drops the last strong reference from inside the callback, on the worker thread.
        helper.reset(); // the last owner goes away on the worker thread
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The weak pointer expiring shows that the helper went away after its own callback ran.
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
}
