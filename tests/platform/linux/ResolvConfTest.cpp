/*
 * Checks the resolver-configuration parser against a table of texts, then checks the resolved-stub
 * test on parsed results. Each case passes its text to ParseResolvConf and compares two things:
 * the server list, in file order, and the domain name.
 */
#include "platform/linux/ResolvConf.h"

#include <gtest/gtest.h>

using namespace zarv::platform;

TEST(ResolvConfTest, ParsesServersInOrderAndTheDomain)
{
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::string> servers;
        std::string domain;
    };
    // The rows pin the rules. Lines starting with "#" or ";" and trailing "#" text are ignored,
    // and only well-formed dotted IPv4 addresses survive. "domain" outranks "search" in either
    // order. With no domain, the first entry of the last search line is taken.
    const Case cases[] = {
        {"empty file", "", {}, ""},
        {"servers in file order", "nameserver 10.0.0.2\nnameserver 10.0.0.1\nnameserver 192.0.2.53\n",
         {"10.0.0.2", "10.0.0.1", "192.0.2.53"}, ""},
        {"comments, blanks, tabs and CRLF",
         "# nameserver 1.1.1.1\n; nameserver 2.2.2.2\n\n  nameserver\t9.9.9.9  # trailing\r\noptions edns0\n",
         {"9.9.9.9"}, ""},
        {"IPv6 and malformed entries skipped",
         "nameserver ::1\nnameserver fe80::1%eth0\nnameserver 1.2.3\nnameserver 256.1.1.1\nnameserver\n"
         "nameserver 1.2.3.4.5\nnameserver 01.2.3.4x\nnameserver 8.8.4.4\n",
         {"8.8.4.4"}, ""},
        {"keyword must be the whole word", "nameservers 1.1.1.1\nnameserver 1.0.0.1\n", {"1.0.0.1"}, ""},
        {"domain wins over search", "search a.example b.example\ndomain corp.example\n", {}, "corp.example"},
        {"domain wins even when search follows", "domain corp.example\nsearch a.example\n", {}, "corp.example"},
        {"first search entry without domain", "search a.example b.example\nnameserver 10.1.1.1\n", {"10.1.1.1"},
         "a.example"},
        {"last search line counts", "search old.example\nsearch new.example other.example\n", {}, "new.example"},
    };
    for (const auto& c : cases) {
        const NetworkParams p = ParseResolvConf(c.text);
        // Each expectation carries the row's why text, so a failure names the rule that broke.
        EXPECT_EQ(p.dnsServers, c.servers) << c.why;
        EXPECT_EQ(p.domainName, c.domain) << c.why;
    }
}

TEST(ResolvConfTest, RecognisesTheResolvedStub)
{
    EXPECT_TRUE(UsesResolvedStub(ParseResolvConf("nameserver 127.0.0.53\noptions edns0 trust-ad\n")));
    EXPECT_FALSE(UsesResolvedStub(ParseResolvConf("nameserver 127.0.0.1\n")));
    EXPECT_FALSE(UsesResolvedStub(ParseResolvConf("")));
}
