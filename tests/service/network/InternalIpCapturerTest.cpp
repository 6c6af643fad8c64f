// Internal address discovery: the choice among adapters, and the capturer's monitor with its
// change threads on fake facilities.
#include "service/network/InternalIpCandidates.h"
#include "service/network/InternalIpCapturer.h"
#include "platform/TextConv.h"
#include "support/FakeNetworkChanges.h"
#include "support/FakeWlan.h"
#include "support/LogRecorder.h"
#include "support/RecordingIpListener.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <future>

namespace {

using zarv::platform::AdapterAddressInfo;
using Ips = std::vector<std::string>;

// Builds an adapter record that is always flagged connected; adapterName is the friendly name in
// UTF-8 wrapped in braces, so L"wlan0" becomes "{wlan0}", the form the wireless lists in the cases
// must use.
AdapterAddressInfo Adapter(const std::wstring& name, unsigned type, Ips ipv4, Ips gateways = {})
{
    AdapterAddressInfo a;
    a.friendlyName = name;
    a.adapterName = "{" + zarv::text::WideToUtf8(name) + "}";
    a.type = type;
    a.connected = true;
    a.ipv4 = std::move(ipv4);
    a.gateways = std::move(gateways);
    return a;
}

// Each case passes adapters, the connection names to accept and the wireless adapter names, and
// expects the chosen IPv4 addresses in adapter order; the cases expect addresses with a gateway
// other than themselves to win, and the rest to come back only when no such address exists.
TEST(SelectInternalIpsTest, PrefersConnectedWiredAndWirelessAddressesWithAGateway)
{
    const auto eth = Adapter(L"eth0", 6, {"10.0.0.5"}, {"10.0.0.1"});
    const auto wifi = Adapter(L"wlan0", 71, {"192.168.1.9"});
    const auto ownGateway = Adapter(L"eth1", 6, {"10.1.0.1"}, {"10.1.0.1"});
    const auto twoAddresses = Adapter(L"eth2", 6, {"10.2.0.5", "10.2.128.7"}, {"10.2.0.1", "fe80::1"});
    const auto tap = Adapter(L"tap0", 53, {"10.8.0.2"}, {"10.8.0.1"});
    const auto tunnel = Adapter(L"wg0", 131, {"10.9.0.2"}, {"10.9.0.1"});
    const auto cellular = Adapter(L"wwan0", 243, {"100.64.0.3"}, {"100.64.0.1"});
    // This adapter has no gateway, yet the IEEE 1394 case still expects it over the cellular
    // adapter whose address has one.
    const auto firewire = Adapter(L"fw0", 144, {"169.254.3.3"});
    struct Case {
        const char* what;
        std::vector<AdapterAddressInfo> adapters;
        std::vector<std::wstring> names;
        Ips wlan;
        Ips expected;
    };
    const Case cases[] = {
        {"wired with a gateway beats Wi-Fi without one", {wifi, eth}, {L"eth0"}, {"{wlan0}"}, {"10.0.0.5"}},
        {"an address equal to its gateway is secondary", {ownGateway, wifi}, {L"eth1"}, {"{wlan0}"}, {"10.1.0.1", "192.168.1.9"}},
        {"a primary address elsewhere wins over it", {ownGateway, eth}, {L"eth1", L"eth0"}, {}, {"10.0.0.5"}},
        {"Wi-Fi is matched by GUID", {wifi}, {}, {"{wlan0}"}, {"192.168.1.9"}},
        {"not by connection name", {wifi}, {L"wlan0"}, {}, {}},
        {"virtual and tunnel adapters never count", {tap, tunnel}, {L"tap0", L"wg0"}, {}, {}},
        {"both addresses of one adapter", {twoAddresses}, {L"eth2"}, {}, {"10.2.0.5", "10.2.128.7"}},
        {"other types only when no preferred one yields", {cellular, eth}, {L"wwan0", L"eth0"}, {}, {"10.0.0.5"}},
        {"other types then", {cellular, eth}, {L"wwan0"}, {}, {"100.64.0.3"}},
        {"IEEE 1394 is preferred", {cellular, firewire}, {L"wwan0", L"fw0"}, {}, {"169.254.3.3"}},
        {"names compare exactly", {eth}, {L"ETH0", L"eth"}, {}, {}},
        {"nothing connected", {eth, wifi, cellular}, {}, {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SelectInternalIps(c.adapters, c.names, c.wlan), c.expected) << c.what;
}

TEST(SelectInternalIpsTest, WritesTheDebugRecordsOfEachStep)
{
    // Lowers the enabled level to trace so the debug records of the selection reach the recorder.
    zarv::log::SetLowestEnabled(zarv::log::trace);
    zarv::test::LogRecorder log;
    auto noAddress = Adapter(L"eth1", 6, {});
    // lo is skipped by type at once, eth0 also lists its gateway as an address, eth1 is named but
    // has no address, wlan0 matches the wireless list but has no gateway, and usb0 is not named,
    // so it gets only the "possible" record.
    SelectInternalIps({Adapter(L"lo", 24, {"127.0.0.1"}), Adapter(L"eth0", 6, {"10.0.0.5", "10.0.0.1"}, {"10.0.0.1"}),
                       noAddress, Adapter(L"wlan0", 71, {"192.168.1.9"}), Adapter(L"usb0", 243, {"10.7.0.2"})},
                      {L"eth0", L"eth1"}, {"{wlan0}"});
    using S = zarv::log::Severity;
    // Name and type are joined with no separator, as in "eth0type 6", so the expected strings must
    // match byte for byte.
    const std::vector<zarv::test::LogRecord> expected = {
        {S::debug, "Skip adapter with name lotype 24"},
        {S::debug, "Found promising adapter with name eth0type 6"},
        {S::debug, "connected."},
        {S::debug, "Found IP 10.0.0.5"},
        {S::debug, "IP 10.0.0.1 is same as gateway, adding to secondary list."},
        {S::debug, "Found promising adapter with name eth1type 6"},
        {S::debug, "connected."},
        {S::debug, "Skip adapter because unicast addresses are empty."},
        {S::debug, "Found promising WIFI adapter with name wlan0type 71"},
        {S::debug, "connected."},
        {S::debug, "Gateway empty, adding to secondary candidates."},
        {S::debug, "Found possible adapter with name usb0type 243"},
    };
    // The whole list is compared, so an extra, absent or reordered record fails the test.
    EXPECT_EQ(log.Records(), expected);
}

// Counts this process's threads as the entries of /proc/self/task, skipping names that start with
// a dot such as "." and ".."; it returns 0 if the directory cannot be opened.
std::size_t ThreadCount()
{
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

class InternalIpCapturerTest : public ::testing::Test {
protected:
    std::shared_ptr<zarv::test::FakeAdapterAddresses> adapters = std::make_shared<zarv::test::FakeAdapterAddresses>();
    std::shared_ptr<zarv::test::FakeNetworkChanges> changes = std::make_shared<zarv::test::FakeNetworkChanges>();
    std::shared_ptr<zarv::test::FakeWlan> wlan = std::make_shared<zarv::test::FakeWlan>();
    std::shared_ptr<zarv::test::RecordingIpListener> listener = std::make_shared<zarv::test::RecordingIpListener>();

    void SetUp() override { adapters->adapters = {Adapter(L"eth0", 6, {"10.0.0.5"}, {"10.0.0.1"})}; }

    // Locks the fake's mutex because the capturer's threads may read the adapter table while the
    // test rewrites it; only the first adapter's IPv4 list is replaced.
    void SetAddress(const std::string& ip)
    {
        std::lock_guard<std::mutex> lock(adapters->mutex);
        adapters->adapters[0].ipv4 = {ip};
    }
};

TEST_F(InternalIpCapturerTest, StartReportsOnceAndEachChangeBatchOnceMore)
{
    const std::size_t before = ThreadCount();
    auto capturer = std::make_unique<InternalIpCapturer>(adapters, changes, wlan);
    ASSERT_TRUE(capturer->Initialize());
    capturer->AddListener(listener);
    // Five rounds check that the monitor can be started again after each stop.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::size_t heard = listener->Count();
        SetAddress("10.0.0." + std::to_string(10 + round));
        ASSERT_TRUE(capturer->StartMonitor());
        EXPECT_EQ(listener->Count(), heard + 1) << "the first list comes before StartMonitor returns";
        // While monitoring, exactly two threads run beyond the baseline.
        EXPECT_EQ(ThreadCount(), before + 2);

        SetAddress("10.0.0." + std::to_string(100 + round));
        // An empty batch is enough to make the capturer report again, and the list it reports must
        // carry the address set just before.
        changes->queue->Push({});
        ASSERT_TRUE(listener->WaitFor([&](const auto& lists) { return lists.size() >= heard + 2; }));
        ASSERT_TRUE(changes->queue->Drained());
        ASSERT_TRUE(capturer->StopMonitor());
        // Back at the baseline, so StopMonitor has ended both threads before returning.
        EXPECT_EQ(ThreadCount(), before);
        std::lock_guard<std::mutex> lock(listener->mutex);
        // Exactly heard + 2 lists: one from StartMonitor and one from the batch. For example,
        // round 2 starts with 4 lists heard, ends with 6, and the last one is 10.0.0.102.
        EXPECT_EQ(listener->lists.size(), heard + 2) << "one batch, one probe";
        EXPECT_EQ(listener->lists.back(), Ips{"10.0.0." + std::to_string(100 + round)});
    }
}

TEST_F(InternalIpCapturerTest, FailedWaitsPauseAndStopCutsThePauseShort)
{
    zarv::test::LogRecorder log;
    {
        std::lock_guard<std::mutex> lock(changes->queue->mutex);
        // The fake queue's open result is set to access denied under its mutex, before any monitor
        // thread exists.
        changes->queue->openResult = zarv::platform::kErrorAccessDenied;
    }
    // An hour's pause: only StopMonitor can end it.
    auto capturer = std::make_unique<InternalIpCapturer>(adapters, changes, wlan, std::chrono::hours(1));
    ASSERT_TRUE(capturer->Initialize());
    capturer->AddListener(listener);
    ASSERT_TRUE(capturer->StartMonitor());
    // Polls every 10 ms for up to 3000 rounds, about 30 s, until both watchers have logged their
    // failure.
    for (int i = 0; i < 3000 && !(log.Contains(zarv::log::error, "NotifyAddrChange error: 5, wait for 5 seconds.") &&
                                  log.Contains(zarv::log::error, "NotifyRouteChange error: 5, wait for 5 seconds."));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.Contains(zarv::log::error, "NotifyAddrChange error: 5, wait for 5 seconds."));
    EXPECT_TRUE(log.Contains(zarv::log::error, "NotifyRouteChange error: 5, wait for 5 seconds."));
    // StopMonitor runs on another thread so that a hang shows up as a timeout; 60 s is far below
    // the hour-long pause, so readiness means the stop ended the pause early.
    auto stopped = std::async(std::launch::async, [&] { capturer->StopMonitor(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "StopMonitor waits out the pause";
}

TEST_F(InternalIpCapturerTest, FailuresOfTheSourcesAreLoggedAndWiredAdaptersStillCount)
{
    using S = zarv::log::Severity;
    struct Case {
        const char* what;
        uint32_t adapterResult;
        uint32_t wlanOpen;
        std::vector<zarv::test::LogRecord> records;
        Ips expected;
    };
    // In the first case only the wireless source fails, and the wired eth0 address still comes
    // back. In the second case the adapter listing fails with 31, and the result is empty with
    // both error records written.
    const Case cases[] = {
        {"no wireless support", 0, 5, {{S::error, "WlanOpenHandle failed with error: 5, fake: no wireless support"}}, {"10.0.0.5"}},
        {"no adapter table", 31, 0,
         {{S::error, "Error calling EnumConnections(), err: 31, fake: failed"}, {S::error, "GetAdapters error."}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh capturer, and its failures are set after Initialize, so only
        // GetInternalIps meets them.
        InternalIpCapturer capturer(adapters, changes, wlan);
        ASSERT_TRUE(capturer.Initialize());
        adapters->result = c.adapterResult;
        wlan->state->openResult = c.wlanOpen;
        zarv::test::LogRecorder log;
        EXPECT_EQ(capturer.GetInternalIps(), c.expected);
        for (const auto& r : c.records)
            EXPECT_TRUE(log.Contains(r.severity, r.message)) << r.message;
        adapters->result = 0;
        wlan->state->openResult = 0;
    }

    // With the listing failing before Initialize, Initialize itself fails. After that,
    // StartMonitor refuses and GetInternalIps returns an empty list with an error record.
    adapters->result = 31;
    zarv::test::LogRecorder log;
    InternalIpCapturer broken(adapters, changes, wlan);
    EXPECT_FALSE(broken.Initialize());
    EXPECT_TRUE(log.Contains(S::error, "FAILED to get INetConnectionManager, error code is 31, msg: fake: failed"));
    EXPECT_FALSE(broken.StartMonitor());
    EXPECT_TRUE(broken.GetInternalIps().empty());
    EXPECT_TRUE(log.Contains(S::error, "Failed to get internal IP as library is not initalized."));
}

} // namespace
