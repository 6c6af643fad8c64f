/*
 * Checks how IdentityName formats an IdentityRecord, and the one info line it logs for each call.
 */
#include "service/redirect/IdentityChannel.h"

#include "support/LogRecorder.h"

#include <gtest/gtest.h>

using zarv::log::info;
using zarv::test::LogRecorder;
using zarv::test::LogRecord;

TEST(IdentityChannelTest, IdentityNameFormat)
{
    struct Case {
        IdentityRecord record;
        std::string name;
    };
    // Each field prints as eight hex digits: 1234 gives 000004D2, the address bytes give C0A80114,
    // and negatives give their two's complement. A second field of -1 prints as zero, and a first
    // field of -1 empties the name.
    const Case cases[] = {
        {{1234, 7, "192.168.1.20"}, "B000004D2.D00000007.HC0A80114.P00000000.osn"},
        {{1234, -1, ""}, "B000004D2.D00000000.H00000000.P00000000.osn"},
        {{-2, -5, "10.0.0.1"}, "BFFFFFFFE.DFFFFFFFB.H0A000001.P00000000.osn"}, // two's complement
        {{-1, -1, "192.168.1.20"}, ""},
        {{-1, 7, "192.168.1.20"}, ""},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        EXPECT_EQ(IdentityName(c.record), c.name);
        EXPECT_EQ(log.Records(), (std::vector<LogRecord>{{info, "User identify:" + c.name}}));
    }
}
