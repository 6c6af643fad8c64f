// The external IP probe's asio shell: changes reach the owner in the order they were made,
// however the five workers interleave.
#include "service/network/NetworkAdapterIPMonitor.h"
#include "service/network/ProbeFakes.h"
#include "support/LogRecorder.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using zarv::test::ProbeSettings;
using zarv::test::RecordingProbeOwner;

class FixedChecker : public CIPAddressChecker {
public:
    // Always answers at once with the same address and an empty second argument.
    void Check(Callback callback) override { callback("198.51.100.7", ""); }
};

std::size_t ChangeRecords(const zarv::test::LogRecorder& log)
{
    std::size_t n = 0;
    for (const auto& m : log.Messages())
        n += m.rfind("Caused By external IP Changed: from ", 0) == 0;
    return n;
}

TEST(NetworkAdapterIPMonitorTest, ChangesReachTheOwnerInTheOrderTheyWereMade)
{
    zarv::test::LogRecorder log;
    auto owner = std::make_shared<RecordingProbeOwner>();
    auto probe = std::make_shared<CNetworkAdapterIPMonitor>(
        owner, ProbeSettings({{"IPProbeInterval", "0"}}),
        [](const std::string&) { return std::make_shared<FixedChecker>(); });
    probe->Start();
    // 400 alternating up and down calls, with a yield every 16, let the five workers interleave;
    // the call after the loop leaves the internet up.
    for (int i = 0; i < 400; ++i) {
        probe->SetInternetUp(i % 2 == 0);
        if (i % 16 == 0)
            std::this_thread::yield();
    }
    probe->SetInternetUp(true);

    // Every change made is delivered, and the last one delivered is the probe's value.
    const bool settled = zarv::test::WaitFor(owner->mutex, owner->changed, [&] {
        // Settled once the probe holds the fixed address and the owner has received one delivery
        // for each logged change record.
        return probe->ExternalIp() == "198.51.100.7" && owner->addresses.size() == ChangeRecords(log);
    });
    auto stopped = std::async(std::launch::async, [&] {
        probe->Stop();
        probe->Join();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Stop and Join hang";
    ASSERT_TRUE(settled);
    std::lock_guard<std::mutex> lock(owner->mutex);
    ASSERT_FALSE(owner->addresses.empty());
    EXPECT_EQ(owner->addresses.back(), "198.51.100.7");
    // Each change moves away from the value before it, so delivery in order never shows the same
    // address twice in a row.
    for (std::size_t i = 1; i < owner->addresses.size(); ++i)
        ASSERT_NE(owner->addresses[i], owner->addresses[i - 1]) << "delivery " << i << " out of order";
}

} // namespace
