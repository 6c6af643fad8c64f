// The wireless facility over fake link changes and adapter tables, with a scratch sysfs folder
// that marks which links are wireless.
#include "platform/linux/SysfsWlan.h"

#include "platform/WinError.h"
#include "support/FakeNetworkChanges.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace zarv::platform;
namespace fs = std::filesystem;

namespace {

// Up and running together; the tests treat a link with only kLinkUp as having lost carrier.
constexpr unsigned kUpRunning = kLinkUp | kLinkRunning;

constexpr auto Link = zarv::test::TestLink;

// Wraps one link record in a change batch; removed marks the link as deleted.
NetworkChangeBatch Notice(const LinkRecord& link, bool removed = false)
{
    NetworkChangeBatch b;
    b.messages.links.push_back({removed, link});
    return b;
}

// Collects notifications as "code guid data" lines.
class Received {
public:
    // Can be called from the notification thread while the test thread reads Lines, hence the
    // mutex.
    void operator()(const WlanEvent& e)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string line = std::to_string(e.code) + " " + std::string(e.interfaceGuid.begin(), e.interfaceGuid.end());
        if (e.hasConnectionData)
            line += " reason " + std::to_string(e.reasonCode) + " ssid " + std::to_string(e.ssid.size());
        lines_.push_back(line);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_; // guards lines_
    std::vector<std::string> lines_;
};

class WlanTest : public ::testing::Test {
protected:
    zarv::test::TempDir dir;
    fs::path sysfs = dir / "class-net";
    std::shared_ptr<zarv::test::FakeAdapterAddresses> adapters = std::make_shared<zarv::test::FakeAdapterAddresses>();
    std::shared_ptr<zarv::test::FakeNetworkChanges> changes = std::make_shared<zarv::test::FakeNetworkChanges>();
    // wlan takes wireless markers from sysfs, link and adapter tables from adapters, and change
    // batches from changes.
    CSysfsWlan wlan{sysfs, adapters, changes};

    void SetUp() override
    {
        // wlan0 and wlp2s0 are marked wireless by a wireless or phy80211 subfolder; eth0's folder
        // has neither.
        fs::create_directories(sysfs / "wlan0" / "wireless");
        fs::create_directories(sysfs / "wlp2s0" / "phy80211");
        fs::create_directories(sysfs / "eth0");
        // wlp2s0 is up but not running, and its adapter entry is not connected, so it starts out
        // disconnected.
        adapters->links = {Link(1, "lo", kUpRunning | kLinkLoopback), Link(2, "eth0", kUpRunning),
                           Link(3, "wlan0", kUpRunning), Link(4, "wlp2s0", kLinkUp)};
        adapters->adapters = {Adapter(1, "lo", true), Adapter(2, "eth0", true), Adapter(3, "wlan0", true),
                              Adapter(4, "wlp2s0", false)};
    }

    static AdapterAddressInfo Adapter(int index, const std::string& name, bool connected)
    {
        AdapterAddressInfo a;
        a.index = index;
        a.adapterName = "{GUID-" + name + "}";
        a.friendlyName = std::wstring(name.begin(), name.end());
        a.description = L"driver of " + a.friendlyName;
        a.connected = connected;
        return a;
    }
};

TEST_F(WlanTest, OpenNeedsAReadableSysfsFolder)
{
    std::unique_ptr<IWlanClient> client;
    std::string error;
    CSysfsWlan missing(dir / "no-such-folder", adapters, changes);
    // A missing folder gives file-not-found with the path in the error; a plain file in its place
    // fails with another error. client stays null in both cases.
    EXPECT_EQ(missing.Open(client, error), kErrorFileNotFound);
    EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
    EXPECT_EQ(client, nullptr);
    zarv::test::WriteFileText(dir / "a-file", "");
    CSysfsWlan notAFolder(dir / "a-file", adapters, changes);
    EXPECT_NE(notAFolder.Open(client, error), kErrorSuccess);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(wlan.Open(client, error), kErrorSuccess) << error;
    EXPECT_NE(client, nullptr);
}

TEST_F(WlanTest, InterfacesAreTheLinksSysfsMarksWireless)
{
    std::unique_ptr<IWlanClient> client;
    std::string error;
    ASSERT_EQ(wlan.Open(client, error), kErrorSuccess) << error;
    std::vector<WlanInterfaceInfo> list;
    ASSERT_EQ(client->EnumInterfaces(list), kErrorSuccess);
    // Only the two sysfs-marked links are listed, in table order: wlan0 connected, wlp2s0
    // disconnected.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].guid, L"{GUID-wlan0}");
    EXPECT_EQ(list[0].state, kWlanStateConnected);
    EXPECT_EQ(list[0].description, L"driver of wlan0");
    EXPECT_EQ(list[1].guid, L"{GUID-wlp2s0}");
    EXPECT_EQ(list[1].state, kWlanStateDisconnected);

    // An adapter table failure is returned as is, and the list from the earlier call is kept.
    adapters->result = kErrorAccessDenied;
    EXPECT_EQ(client->EnumInterfaces(list), kErrorAccessDenied);
    EXPECT_EQ(list.size(), 2u) << "left alone on failure";
}

TEST_F(WlanTest, CarrierChangesOfWirelessLinksBecomeConnectAndDisconnectNotifications)
{
    std::unique_ptr<IWlanClient> client;
    std::string error;
    ASSERT_EQ(wlan.Open(client, error), kErrorSuccess) << error;
    Received received;
    ASSERT_EQ(client->RegisterNotification([&](const WlanEvent& e) { received(e); }), kErrorSuccess);
    // Registering subscribes the change queue to link changes only.
    EXPECT_EQ(changes->queue->lastGroups, static_cast<uint32_t>(kLinkChanges));

    auto& q = *changes->queue;
    // The batches give: wlan0 up only gives code 21, eth0 is ignored, wlan0 running again gives
    // 10, an unchanged repeat gives nothing, wlp2s0 running gives 10, and its removal gives 21.
    // The lost batch then finds wlan0 with no flags, giving a final 21.
    q.Push(Notice(Link(3, "wlan0", kLinkUp)));            // carrier lost
    q.Push(Notice(Link(2, "eth0", kLinkUp)));             // not wireless
    q.Push(Notice(Link(3, "wlan0", kUpRunning)));         // associated again
    q.Push(Notice(Link(3, "wlan0", kUpRunning)));         // statistics
    q.Push(Notice(Link(4, "wlp2s0", kUpRunning)));
    q.Push(Notice(Link(4, "wlp2s0", kUpRunning), true));  // removed while connected
    // Lost notifications: the table is read again and the difference reported.
    adapters->links = {Link(1, "lo", kUpRunning | kLinkLoopback), Link(2, "eth0", kUpRunning), Link(3, "wlan0", 0)};
    NetworkChangeBatch lost;
    lost.lost = true;
    q.Push(lost);
    // Waits until every pushed batch has been taken before unregistering, so all events are
    // counted.
    ASSERT_TRUE(q.Drained());

    // Registering a null callback unregisters and cancels the change queue.
    ASSERT_EQ(client->RegisterNotification(nullptr), kErrorSuccess);
    EXPECT_TRUE(q.cancelled);
    const std::vector<std::string> expected = {
        "21 {GUID-wlan0}",
        "10 {GUID-wlan0} reason 0 ssid 0",
        "10 {GUID-wlp2s0} reason 0 ssid 0",
        "21 {GUID-wlp2s0}",
        "21 {GUID-wlan0}",
    };
    EXPECT_EQ(received.Lines(), expected);

    // Nothing arrives once unregistered; registering again starts from the table as it is.
    q.Push(Notice(Link(3, "wlan0", kUpRunning)));
    EXPECT_EQ(received.Lines().size(), expected.size());
}

TEST_F(WlanTest, RegistrationFailuresAreReported)
{
    std::unique_ptr<IWlanClient> client;
    std::string error;
    ASSERT_EQ(wlan.Open(client, error), kErrorSuccess) << error;
    // A change queue that fails to open, and then an adapter table that fails to read, each abort
    // registration with that error; with both cleared, registration succeeds.
    changes->queue->openResult = kErrorAccessDenied;
    EXPECT_EQ(client->RegisterNotification([](const WlanEvent&) {}), kErrorAccessDenied);
    changes->queue->openResult = kErrorSuccess;
    adapters->result = kErrorInternalError;
    EXPECT_EQ(client->RegisterNotification([](const WlanEvent&) {}), kErrorInternalError);
    adapters->result = kErrorSuccess;
    EXPECT_EQ(client->RegisterNotification([](const WlanEvent&) {}), kErrorSuccess);
    // Destroying the client cancels the queue without an explicit unregister.
    client.reset(); // closing unregisters and joins
    EXPECT_TRUE(changes->queue->cancelled);
}

} // namespace
