/*
 * Table-checks the integer code that EvaluateCondition derives from the settings' bypass list, a
 * network snapshot and a location key. Each case loads its own config.ini and builds the snapshot
 * and the key only when the case asks for them. Per the table, the code is 2 without a snapshot,
 * an address or a connection. It is 3 when the address is bypassed, and 4 when connected but the
 * key is missing, empty or answered other than 200 or 202. Otherwise it is 1.
 */
#include "service/redirect/Condition.h"

#include "support/ScratchRoot.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

using zarv::test::ScratchRoot;
using zarv::test::WriteFileText;

namespace {

CSettingsPtr SettingsWithBypass(const ScratchRoot& root, const std::string& list)
{
    const auto path = root.path() / "config.ini";
    WriteFileText(path, "[BypassIPs]\nIPList=" + list + "\n");
    auto s = std::make_shared<CSettings>(path.wstring());
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(s->Load(false));
    return s;
}

TEST(EvaluateConditionTest, CodesFromSnapshotAndKey)
{
    ScratchRoot root;
    struct Case {
        const char* what;
        std::string bypass;
        bool hasSnapshot;
        bool connected;
        std::string ip;
        bool hasKey;
        std::string keyText;
        int status;
        int code;
    };
    const Case cases[] = {
        {"no snapshot", "", false, true, "", true, "K", 200, 2},
        {"no external address", "", true, true, "", true, "K", 200, 2},
        {"address but no Internet", "", true, false, "198.51.100.7", true, "K", 200, 2},
        {"connected with a 200 key", "", true, true, "198.51.100.7", true, "K", 200, 1},
        {"connected with a 202 key", "", true, true, "198.51.100.7", true, "K", 202, 1},
        {"key answered 204", "", true, true, "198.51.100.7", true, "K", 204, 4},
        {"key answered 404", "", true, true, "198.51.100.7", true, "K", 404, 4},
        {"empty key text", "", true, true, "198.51.100.7", true, "", 200, 4},
        {"no key yet", "", true, true, "198.51.100.7", false, "", 0, 4},
        {"bypassed while offline", "198.51.100.7", true, false, "198.51.100.7", false, "", 0, 3},
        {"bypassed with a valid key", "198.51.100.7", true, true, "198.51.100.7", true, "K", 200, 3},
        {"inside a range", "10.0.0.1-10.0.0.255", true, true, "10.0.0.77", true, "K", 200, 3},
        {"reversed range matches nothing", "10.0.0.255-10.0.0.1", true, true, "10.0.0.77", true, "K", 200, 1},
        {"exact entry, same address", "10.0.0.77", true, true, "10.0.0.77", true, "K", 200, 3},
        {"exact entry, other address", "10.0.0.77", true, true, "10.0.0.78", true, "K", 200, 1},
        {"no address is never bypassed", "0.0.0.0", true, false, "", false, "", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same config.ini is rewritten for each case, so no bypass list carries over from one
        // case to the next.
        auto settings = SettingsWithBypass(root, c.bypass);
        // Left null when the case has no snapshot, and the key likewise below, so the null paths
        // are exercised too.
        CNetworkDynamicInfoPtr snapshot;
        if (c.hasSnapshot) {
            snapshot = std::make_shared<CNetworkDynamicInfo>();
            snapshot->connected = c.connected;
            snapshot->externalIp = c.ip;
        }
        CLocationKeyPtr key;
        if (c.hasKey) {
            key = std::make_shared<CLocationKey>();
            key->key = c.keyText;
            key->statusCode = c.status;
        }
        EXPECT_EQ(EvaluateCondition(settings, snapshot, key), c.code);
    }
}

TEST(EvaluateConditionTest, WithoutSettingsNothingIsBypassed)
{
    auto snapshot = std::make_shared<CNetworkDynamicInfo>();
    snapshot->connected = true;
    snapshot->externalIp = "198.51.100.7";
    // With no settings there is no bypass list to match, and a connected address without a key
    // gives 4.
    EXPECT_EQ(EvaluateCondition(nullptr, snapshot, nullptr), 4);
}

} // namespace
