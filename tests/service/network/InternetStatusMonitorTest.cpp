// The connection probe's asio shell: a silent test address never piles up checks, and stop
// ends every check and every thread.
#include "service/network/InternetStatusMonitor.h"
#include "service/network/ProbeFakes.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using zarv::test::HangingAccessChecker;
using zarv::test::ProbeSettings;
using zarv::test::RecordingProbeOwner;
using zarv::test::WaitFor;

TEST(InternetStatusMonitorTest, SilentChecksStopAtTheLimitAndStopCancelsThemAll)
{
    auto owner = std::make_shared<RecordingProbeOwner>();
    auto checker = std::make_shared<HangingAccessChecker>();
    // A long timeout keeps the cycle from cancelling aged checks on its own.
    auto probe = std::make_shared<CInternetStatusMonitor>(owner, ProbeSettings({{"InternetProbeTimeout", "60"}}), checker);
    probe->StartThreads();
    probe->Restart();
    ASSERT_TRUE(WaitFor(checker->mutex, checker->changed, [&] { return checker->launched == 4; }));

    // Four more retry ticks pass without a fifth check.
    probe->Restart(); // a restart is no way around the limit either
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    {
        std::lock_guard<std::mutex> lock(checker->mutex);
        EXPECT_EQ(checker->launched, 4);
    }

    auto stopped = std::async(std::launch::async, [&] {
        probe->Stop();
        probe->Join();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Stop and Join hang";
    std::lock_guard<std::mutex> lock(checker->mutex);
    EXPECT_EQ(checker->cancelled, 4);
    EXPECT_FALSE(probe->IsConnected());
    EXPECT_TRUE(owner->connection.empty()) << "it never was connected";
}

} // namespace
