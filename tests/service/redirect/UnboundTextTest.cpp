/*
 * Checks the text helpers in zarv::unbound, which build tool argument vectors, read zone names
 * from a forward listing, split the interface list, and parse and select dynamic forward zones.
 * Dynamic entries have the form zone@pattern-servers. ParseDynamicForwardZones groups them by
 * pattern and then by zone, and SelectDynamicForwardZones merges the servers of every pattern that
 * matches a whole address.
 */
#include "service/redirect/UnboundText.h"

#include <gtest/gtest.h>

using namespace zarv::unbound;

TEST(UnboundTextTest, CommandLinesPassZoneAndEachServerAsOwnArgument)
{
    using V = std::vector<std::string>;
    // The server string is split at spaces, and each address becomes its own argument.
    EXPECT_EQ(ForwardAddCommand("/t", "/c.conf", "corp.example", "10.1.0.53 10.1.0.54"),
              (V{"/t", "-c", "/c.conf", "forward_add", "corp.example", "10.1.0.53", "10.1.0.54"}));
    // An empty server list still issues the command, with no servers.
    EXPECT_EQ(ForwardAddCommand("/t", "/c", ".", ""), (V{"/t", "-c", "/c", "forward_add", "."}));
    // The zone is never split, even when it contains a space.
    EXPECT_EQ(ForwardRemoveCommand("/t", "/c", "a b"), (V{"/t", "-c", "/c", "forward_remove", "a b"}));
    EXPECT_EQ(ListForwardsCommand("/t", "/c"), (V{"/t", "-c", "/c", "list_forwards"}));
    EXPECT_EQ(InterfacesCommand("/t", "/c"), (V{"/t", "-c", "/c", "get_option", "interface"}));
}

TEST(UnboundTextTest, ForwardZoneNamesAreTheFirstWordOfEachLine)
{
    // Leading white space and blank lines are skipped; only the first word of each line counts, in
    // listing order.
    const std::string listing = "\n corp.example. IN forward 10.1.0.54 10.1.0.53\n. IN forward 9.9.9.9\n\n"
                                "in-addr.arpa. IN forward 192.168.1.1\n";
    EXPECT_EQ(ForwardZoneNames(listing), (std::vector<std::string>{"corp.example.", ".", "in-addr.arpa."}));
    EXPECT_TRUE(ForwardZoneNames("").empty());
    EXPECT_TRUE(ForwardZoneNames(" \n\t").empty());
}

TEST(UnboundTextTest, InterfaceListSplitsAtEveryLineBreakCharacter)
{
    struct Case {
        std::string output;
        std::vector<std::string> list;
    };
    // Output that is all white space gives an empty list; otherwise every piece is kept, so "\r\n"
    // leaves an empty entry.
    const Case cases[] = {
        {"", {}},
        {" \n\r\n", {}}, // only white space: nothing named
        {"127.0.0.5\n", {"127.0.0.5"}},
        {"127.0.0.3\n127.0.0.4\n", {"127.0.0.3", "127.0.0.4"}},
        {"127.0.0.3\r\n127.0.0.4", {"127.0.0.3", "", "127.0.0.4"}}, // the piece between \r and \n stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitInterfaceList(c.output), c.list) << c.output;
}

TEST(UnboundTextTest, DynamicForwardZonesParseMergeAndSkipMalformedEntries)
{
    const std::set<std::string> entries = {
        "corp.example@10\\.1\\..*-10.1.0.53,10.1.0.54",
        "corp.example@10\\.1\\..*-10.1.0.52,10.1.0.53", // same pattern and zone: servers merge
        "lab.example@10\\.1\\..*-10.1.9.9",
        "other.example@192\\.168\\..*-192.168.0.1",
        "range.example@10\\.[1-3]\\..*-10.0.0.1", // "-" inside the pattern: three parts
        "no-at-sign",
        "a@b@c-1.1.1.1",
        "zone@pattern-only-",
    };
    // Four of the eight entries survive. The two corp.example lines merge into one sorted server
    // set without duplicates, lab.example shares their pattern, and the rest are dropped for a
    // missing or repeated '@' or an extra '-'.
    const DynamicZones parsed = ParseDynamicForwardZones(entries);
    const DynamicZones expected = {
        {"10\\.1\\..*",
         {{"corp.example", {"10.1.0.52", "10.1.0.53", "10.1.0.54"}}, {"lab.example", {"10.1.9.9"}}}},
        {"192\\.168\\..*", {{"other.example", {"192.168.0.1"}}}},
    };
    EXPECT_EQ(parsed, expected);
}

TEST(UnboundTextTest, DynamicZonesAreChosenByAWholeAddressMatch)
{
    const DynamicZones zones = ParseDynamicForwardZones({
        "corp.example@10\\.1\\..*-10.1.0.53,10.1.0.54",
        "corp.example@10\\.1\\.2\\..*-10.1.0.55",
        "part.example@10\\.1-10.9.9.9", // matches only a prefix of 10.1.2.3
        "bad.example@10\\.(1-10.9.9.8",  // not a valid expression
    });
    std::vector<std::string> bad;
    const ZoneServers chosen = SelectDynamicForwardZones(zones, "10.1.2.3", &bad);
    EXPECT_EQ(chosen, (ZoneServers{{"corp.example", {"10.1.0.53", "10.1.0.54", "10.1.0.55"}}}));
    EXPECT_EQ(bad, std::vector<std::string>{"10\\.(1"});
    EXPECT_TRUE(SelectDynamicForwardZones(zones, "10.2.0.1").empty());
    // JoinWithSpaces turns the sorted set back into the form the tool command takes.
    EXPECT_EQ(JoinWithSpaces(chosen.at("corp.example")), "10.1.0.53 10.1.0.54 10.1.0.55");
}
