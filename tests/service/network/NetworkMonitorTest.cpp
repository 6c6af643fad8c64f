// The network monitor's own rules: a snapshot a reader holds never changes, and which wireless
// notifications restart the probes.
#include "service/network/ChangeMonitors.h"
#include "service/network/NetworkMonitor.h"
#include "support/FakeWlan.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkMonitorTest, ASnapshotHeldByAReaderNeverChanges)
{
    // A settings file that does not exist, empty facilities and no probe checks.
    auto monitor = std::make_shared<CNetworkMonitor>(std::make_shared<CSettings>(L"/nonexistent/config.ini"),
                                                     zarv::platform::Facilities{}, NetworkProbeChecks{});
    // Held across both updates; the expectations show that the updates leave it unchanged and give
    // later readers a different snapshot.
    const CNetworkDynamicInfoPtr before = monitor->GetNetworkDynamicInfo();
    monitor->OnExternalIpChanged("198.51.100.7");
    // Adapter A is both in the added map and in the current map.
    monitor->OnAdaptersChanged({{L"{A}", {L"{A}", L"eth0", L""}}}, {}, {{L"{A}", {L"{A}", L"eth0", L""}}});
    const CNetworkDynamicInfoPtr after = monitor->GetNetworkDynamicInfo();
    EXPECT_EQ(before->externalIp, "");
    EXPECT_TRUE(before->adapters.empty());
    EXPECT_EQ(after->externalIp, "198.51.100.7");
    EXPECT_EQ(after->adapters.size(), 1u);
    EXPECT_FALSE(after->connected) << "no connection probe, no connection state";
}

TEST(NetworkMonitorTest, WirelessDisconnectAndSuccessfulConnectionRestartTheProbes)
{
    struct Case {
        uint32_t code;
        bool connectionData;
        uint32_t reason;
        bool restarts;
    };
    // Code 10 restarts only with connection data and reason 0. Code 21 restarts with or without
    // data, whatever the reason, and code 9 never does.
    const Case cases[] = {
        {10, true, 0, true},  {10, true, 0x8006, false}, {10, false, 0, false},
        {21, false, 0, true}, {21, true, 7, true},       {9, true, 0, false},
    };
    for (const Case& c : cases) {
        zarv::platform::WlanEvent event;
        event.code = c.code;
        event.interfaceGuid = L"{0123ABCD-0000-1111-2222-333344445555}";
        event.hasConnectionData = c.connectionData;
        event.reasonCode = c.reason;
        const WlanNotification n = CWlanMonitor::ToNotification(event);
        // The notification keeps the GUID text as given and has a connection part exactly when the
        // event had connection data.
        EXPECT_EQ(n.interfaceGuid.ToString(), event.interfaceGuid);
        EXPECT_EQ(n.connection.has_value(), c.connectionData);
        EXPECT_EQ(CNetworkMonitor::RestartsProbes(n), c.restarts) << c.code << " reason " << c.reason;
    }
}

class CountingOwner : public INetworkChangeOwner {
public:
    void OnAdaptersChanged(const AdapterMap&, const AdapterMap&, const AdapterMap&) override {}
    void OnWlanNotification(const WlanNotification& n) override { codes.push_back(n.code); }
    void RestartProbes() override {}
    std::vector<uint32_t> codes;
};

TEST(NetworkMonitorTest, WlanMonitorDeliversBetweenStartAndStop)
{
    auto wlan = std::make_shared<zarv::test::FakeWlan>();
    auto owner = std::make_shared<CountingOwner>();
    CWlanMonitor monitor(owner, wlan);
    zarv::platform::WlanEvent e;
    e.code = 21;
    // Send returns false before Start and after Stop, so only the event sent in between reaches
    // the owner.
    EXPECT_FALSE(wlan->state->Send(e));
    ASSERT_TRUE(monitor.Start());
    EXPECT_TRUE(wlan->state->Send(e));
    ASSERT_TRUE(monitor.Stop());
    EXPECT_FALSE(wlan->state->Send(e));
    EXPECT_EQ(owner->codes, std::vector<uint32_t>{21});

    // A failing open makes Start of a new monitor return false.
    wlan->state->openResult = 1062;
    CWlanMonitor absent(owner, wlan);
    EXPECT_FALSE(absent.Start());
}

} // namespace
