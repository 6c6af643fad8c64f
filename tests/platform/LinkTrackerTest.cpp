/*
 * Drives CLinkTracker, which keeps a table of links by index: Reset takes a full list of links and
 * reports how it differs from the table, and Apply takes one link message and reports what it
 * changed. Events are turned into short words so each sequence can be compared in one string. In
 * these tests a link counts as connected only when both its up and running flags are set.
 */
#include "platform/LinkTracker.h"
#include "support/FakeNetworkChanges.h"

#include <gtest/gtest.h>

using namespace zarv::platform;

namespace {

constexpr unsigned kUpRunning = kLinkUp | kLinkRunning;

constexpr auto Link = zarv::test::TestLink;

// The first field is false for a new or changed link and true for a deletion, which Del sends with
// flags 0.
LinkMessage New(int index, const std::string& name, unsigned flags)
{
    return {false, Link(index, name, flags)};
}

LinkMessage Del(int index, const std::string& name)
{
    return {true, Link(index, name, 0)};
}

// Events as short words for comparison: "+2", "-2", "up2", "down2".
std::string Words(const std::vector<LinkEvent>& events)
{
    std::string out;
    for (const LinkEvent& e : events) {
        if (!out.empty())
            out += ' ';
        switch (e.kind) {
        case LinkEventKind::Arrival: out += "+"; break;
        case LinkEventKind::Removal: out += "-"; break;
        case LinkEventKind::MediaConnect: out += "up"; break;
        case LinkEventKind::MediaDisconnect: out += "down"; break;
        }
        out += std::to_string(e.index);
    }
    return out;
}

TEST(LinkTrackerTest, NotificationSequencesGiveArrivalRemovalAndMediaEvents)
{
    struct Step {
        LinkMessage message;
        const char* events;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    LinkMessage bridgePort = New(3, "eth1", 0);
    // Bridge port messages are ignored, even a deletion of index 2, which the tracker knows.
    bridgePort.link.family = 7; // AF_BRIDGE
    LinkMessage bridgePortGone = Del(2, "eth0");
    bridgePortGone.link.family = 7;
    // Same flags as eth0 and no name, so nothing changes and no event comes.
    LinkMessage statsOnly = New(2, "", kUpRunning); // a wireless extension event: flags, no name

    // Repeating a message with unchanged flags, or deleting twice, gives no event; up without
    // running reports a disconnect.
    const Case cases[] = {
        {"link added, cable in, cable out, removed",
         {{New(3, "veth0", kLinkUp), "+3"},
          {New(3, "veth0", kUpRunning), "up3"},
          {New(3, "veth0", kUpRunning), ""},
          {New(3, "veth0", kLinkUp), "down3"},
          {Del(3, "veth0"), "-3"},
          {Del(3, "veth0"), ""}}},
        {"rename and statistics give nothing", {{New(2, "wlan0", kUpRunning), ""}, {statsOnly, ""}}},
        {"taken down administratively while it had carrier", {{New(2, "eth0", kLinkRunning), "down2"}}},
        {"dormant (running cleared) is not connected",
         {{New(2, "eth0", kLinkUp), "down2"}, {New(2, "eth0", kUpRunning), "up2"}}},
        {"removal of an unknown link", {{Del(9, "gone"), ""}}},
        {"bridge port messages", {{bridgePort, ""}, {bridgePortGone, ""}}},
        {"same index again after removal is a new arrival",
         {{Del(2, "eth0"), "-2"}, {New(2, "eth9", 0), "+2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLinkTracker tracker;
        // Reset on an empty tracker reports each link as an arrival, in index order.
        EXPECT_EQ(Words(tracker.Reset({Link(1, "lo", kUpRunning | kLinkLoopback), Link(2, "eth0", kUpRunning)})),
                  "+1 +2");
        for (const Step& step : c.steps)
            EXPECT_EQ(Words(tracker.Apply(step.message)), step.events) << step.message.link.name;
    }
}

TEST(LinkTrackerTest, RenamedLinkKeepsItsNameWhenAnUpdateCarriesNone)
{
    CLinkTracker tracker;
    tracker.Reset({Link(2, "eth0", kUpRunning)});
    tracker.Apply(New(2, "lan", kUpRunning));
    // An empty name keeps "lan", and losing only the running flag gives exactly one disconnect
    // event.
    const auto events = tracker.Apply(New(2, "", kLinkUp));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "lan");
    EXPECT_FALSE(events[0].connected);
    EXPECT_EQ(tracker.Links().at(2).name, "lan");
}

TEST(LinkTrackerTest, ResetAfterLostNotificationsReportsTheDifference)
{
    CLinkTracker tracker;
    tracker.Reset({Link(1, "lo", kUpRunning), Link(2, "eth0", kUpRunning), Link(3, "wlan0", kLinkUp),
                   Link(4, "veth0", kUpRunning)});
    // Meanwhile: eth0 lost its cable, wlan0 associated, veth0 went, tap0 came.
    const auto events = tracker.Reset({Link(1, "lo", kUpRunning), Link(2, "eth0", kLinkUp),
                                       Link(3, "wlan0", kUpRunning), Link(7, "tap0", 0)});
    // Removals come first, then arrivals, then media changes; tap0 arrives with flags 0 and gives
    // only "+7", no disconnect.
    EXPECT_EQ(Words(events), "-4 +7 down2 up3");
    EXPECT_EQ(Words(tracker.Reset({})), "-1 -2 -3 -7");
    EXPECT_TRUE(tracker.Links().empty());
}

} // namespace
