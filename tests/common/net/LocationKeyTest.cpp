/*
 * Checks when a CLocationKey counts as usable and which fields its equality compares.
 */
#include "common/net/LocationKey.h"

#include <gtest/gtest.h>

namespace {
// Builds a key from the given fields; the server defaults to "s" and the detail to empty.
CLocationKey Key(const std::string& key, int status, const std::string& server = "s", const std::string& detail = "")
{
    CLocationKey k;
    k.key = key;
    k.server = server;
    k.statusCode = status;
    k.detail = detail;
    return k;
}
} // namespace

TEST(LocationKeyTest, UsableOnlyWithAKeyAnd200Or202)
{
    struct Case {
        std::string key;
        int status;
        bool valid;
    };
    // Only a non-empty key with status 200 or 202 is valid; 201 and 204 are refused though both
    // are success codes.
    const Case cases[] = {
        {"abc", 200, true}, {"abc", 202, true}, {"abc", 201, false}, {"abc", 204, false},
        {"abc", 0, false},  {"abc", 404, false}, {"", 200, false},   {"", 202, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Key(c.key, c.status).IsValid(), c.valid) << c.key << " " << c.status;
    EXPECT_FALSE(CLocationKey().IsValid());
}

TEST(LocationKeyTest, EqualityIgnoresTheStatusCode)
{
    // The status code is not compared, but the key (case-sensitive), the server and the detail
    // are.
    EXPECT_EQ(Key("k", 200, "a", "d"), Key("k", 202, "a", "d"));
    EXPECT_EQ(Key("k", 200, "a", "d"), Key("k", 0, "a", "d"));
    EXPECT_NE(Key("k", 200, "a", "d"), Key("K", 200, "a", "d"));
    EXPECT_NE(Key("k", 200, "a", "d"), Key("k", 200, "b", "d"));
    EXPECT_NE(Key("k", 200, "a", "d"), Key("k", 200, "a", ""));
}
