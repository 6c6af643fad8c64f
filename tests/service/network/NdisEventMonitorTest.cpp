// Link events and IPv4 address changes on fake change sources: which of them restart the
// probes, and that a lost batch is made up from a fresh table.
#include "service/network/ChangeMonitors.h"
#include "support/FakeNetworkChanges.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using zarv::platform::LinkMessage;
using zarv::platform::LinkRecord;
using zarv::platform::NetworkChangeBatch;

// Counts RestartProbes calls under its mutex and wakes any waiter; the other callbacks do nothing.
class RestartCounter : public INetworkChangeOwner {
public:
    void OnAdaptersChanged(const AdapterMap&, const AdapterMap&, const AdapterMap&) override {}
    void OnWlanNotification(const WlanNotification&) override {}
    void RestartProbes() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++restarts;
        changed.notify_all();
    }
    bool WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 30 s. Because it only asks for at least n, extra restarts pass here and are
        // caught by the exact count at the end.
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return restarts >= n; });
    }
    int Restarts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return restarts;
    }

    std::mutex mutex; // guards restarts
    std::condition_variable changed;
    int restarts = 0;
};

LinkRecord Link(int index, const char* name, bool connected)
{
    LinkRecord l;
    l.index = index;
    l.name = name;
    // kLinkUp is always set and kLinkRunning only for a connected link, so connected false models
    // a link that is up with its media disconnected.
    l.flags = zarv::platform::kLinkUp | (connected ? zarv::platform::kLinkRunning : 0);
    return l;
}

NetworkChangeBatch Batch(std::vector<LinkMessage> links, bool lost = false)
{
    NetworkChangeBatch b;
    b.messages.links = std::move(links);
    b.lost = lost;
    return b;
}

TEST(NdisEventMonitorTest, EveryLinkEventRestartsTheProbesAndOtherMessagesDoNot)
{
    auto changes = std::make_shared<zarv::test::FakeNetworkChanges>();
    auto links = std::make_shared<zarv::test::FakeAdapterAddresses>();
    links->links = {Link(1, "lo", true), Link(2, "eth0", true)};
    auto owner = std::make_shared<RestartCounter>();
    CNdisEventMonitor monitor(owner, changes, links);
    monitor.Start();

    struct Step {
        const char* what;
        NetworkChangeBatch batch;
        int restarts; // after this batch, in all
    };
    // Expected totals: a rename changes nothing, and losing running adds one. A new link plus a
    // reconnect add two, removing an index the monitor never saw adds none, and removing eth1 adds
    // one.
    const Step steps[] = {
        {"a rename", Batch({{false, Link(2, "lan0", true)}}), 0},
        {"media disconnect", Batch({{false, Link(2, "lan0", false)}}), 1},
        {"arrival and media connect", Batch({{false, Link(3, "eth1", true)}, {false, Link(2, "lan0", true)}}), 3},
        {"removal of an unknown link", Batch({{true, Link(9, "gone", false)}}), 3},
        {"removal", Batch({{true, Link(3, "eth1", true)}}), 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        changes->queue->Push(s.batch);
        // Waiting for the queue to drain first ties the restart count to this batch.
        ASSERT_TRUE(changes->queue->Drained());
        ASSERT_TRUE(owner->WaitFor(s.restarts));
    }
    // Lost messages: the fresh table shows eth0 gone and eth2 new.
    {
        std::lock_guard<std::mutex> lock(links->mutex);
        // Against the known lo and lan0, the fresh table has index 2 gone and index 4 new, so the
        // lost batch must add two restarts, taking the total from 4 to 6.
        links->links = {Link(1, "lo", true), Link(4, "eth2", true)};
    }
    changes->queue->Push(Batch({}, true));
    ASSERT_TRUE(owner->WaitFor(6));
    monitor.Stop();
    EXPECT_EQ(owner->Restarts(), 6) << "nothing but the events restarted the probes";
}

TEST(IpInterfaceMonitorTest, FiresOnceAfterSubscribingAndOnEveryBatch)
{
    auto changes = std::make_shared<zarv::test::FakeNetworkChanges>();
    auto owner = std::make_shared<RestartCounter>();
    CIpInterfaceMonitor monitor(owner, changes);
    monitor.Start();
    // One restart comes from Start alone, before any batch is pushed.
    ASSERT_TRUE(owner->WaitFor(1));
    changes->queue->Push(Batch({}));
    ASSERT_TRUE(owner->WaitFor(2));
    monitor.Stop();
    EXPECT_EQ(owner->Restarts(), 2);
    // The monitor must subscribe to the IPv4 address change group and nothing else.
    EXPECT_EQ(changes->queue->lastGroups, zarv::platform::kIpv4AddressChanges);
}

} // namespace
