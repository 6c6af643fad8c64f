#include "platform/linux/LinkMessages.h"

#include "support/NetlinkDatagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <regex>

using namespace zarv::platform;

namespace {

using Datagram = zarv::test::NetlinkDatagram;

const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kPerm[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};

TEST(LinkMessagesTest, ParsesLinksOfOurDumpAndItsEnd)
{
    Datagram d;
    d.Begin(RTM_NEWLINK, 7, 1, ARPHRD_LOOPBACK, 0x8 /* IFF_LOOPBACK */);
    d.Str(IFLA_IFNAME, "lo");
    d.Begin(RTM_NEWLINK, 7, 2);
    d.Str(IFLA_IFNAME, "eth0");
    d.Attr(IFLA_ADDRESS, kMac, sizeof kMac);
    d.Attr(IFLA_PERM_ADDRESS, kPerm, sizeof kPerm);
    d.Begin(RTM_NEWLINK, 99, 5); // another request's reply
    d.Str(IFLA_IFNAME, "other");
    d.Begin(RTM_NEWLINK, 7, 3);
    d.Str(IFLA_IFNAME, "tap0");
    d.Attr(IFLA_MTU, "\xdc\x05\x00\x00", 4);
    d.Kind("tun");

    LinkDumpChunk chunk;
    std::string problem;
    ASSERT_TRUE(ParseLinkDump(d.bytes().data(), d.bytes().size(), 7, chunk, problem)) << problem;
    EXPECT_FALSE(chunk.done);
    ASSERT_EQ(chunk.links.size(), 3u);
    EXPECT_TRUE(IsLoopback(chunk.links[0]));
    const LinkRecord& eth = chunk.links[1];
    EXPECT_EQ(eth.index, 2);
    EXPECT_EQ(eth.name, "eth0");
    EXPECT_EQ(eth.address, std::vector<uint8_t>(kMac, kMac + 6));
    EXPECT_EQ(eth.permAddress, std::vector<uint8_t>(kPerm, kPerm + 6));
    EXPECT_FALSE(IsLoopback(eth));
    EXPECT_EQ(chunk.links[2].kind, "tun");

    Datagram end;
    end.Begin(NLMSG_DONE, 7);
    ASSERT_TRUE(ParseLinkDump(end.bytes().data(), end.bytes().size(), 7, chunk, problem));
    EXPECT_TRUE(chunk.done);
    EXPECT_EQ(chunk.error, 0);

    Datagram err;
    err.Error(7, -EPERM);
    LinkDumpChunk failed;
    ASSERT_TRUE(ParseLinkDump(err.bytes().data(), err.bytes().size(), 7, failed, problem));
    EXPECT_TRUE(failed.done);
    EXPECT_EQ(failed.error, EPERM);
}

TEST(LinkMessagesTest, RejectsMalformedDatagrams)
{
    Datagram d;
    d.Begin(RTM_NEWLINK, 1, 2);
    d.Str(IFLA_IFNAME, "eth0");
    const std::vector<uint8_t> good = d.bytes();

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"message length past the end", good});
    cases.back().bytes[0] = static_cast<uint8_t>(good.size() + 8);
    cases.push_back({"truncated datagram", std::vector<uint8_t>(good.begin(), good.end() - 4)});
    cases.push_back({"attribute length past its message", good});
    cases.back().bytes[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 0xF0;
    cases.push_back({"attribute shorter than its header", good});
    cases.back().bytes[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 2;
    cases.push_back({"trailing bytes", good});
    cases.back().bytes.resize(good.size() + 6);
    cases.push_back({"link shorter than ifinfomsg", std::vector<uint8_t>(good.begin(), good.begin() + NLMSG_HDRLEN + 4)});
    uint32_t shortLen = NLMSG_HDRLEN + 4;
    std::memcpy(cases.back().bytes.data(), &shortLen, 4);

    for (const auto& c : cases) {
        LinkDumpChunk chunk;
        std::string problem;
        EXPECT_FALSE(ParseLinkDump(c.bytes.data(), c.bytes.size(), 1, chunk, problem)) << c.what;
        EXPECT_FALSE(problem.empty()) << c.what;
    }
}

TEST(LinkMessagesTest, GuidComesFromThePermanentIdentity)
{
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    LinkRecord nic;
    nic.name = "eth0";
    nic.address.assign(kMac, kMac + 6);
    nic.permAddress.assign(kPerm, kPerm + 6);
    const std::wstring guid = AdapterGuid(nic, 3);
    std::string narrow(guid.begin(), guid.end());
    EXPECT_TRUE(std::regex_match(narrow, form)) << narrow;

    // Renaming or changing the current MAC keeps a permanent address's GUID.
    LinkRecord renamed = nic;
    renamed.name = "enp0s3";
    renamed.address = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(AdapterGuid(renamed, 3), guid);

    // Without a permanent address: the MAC when it is the permanent kind, else the name.
    LinkRecord veth;
    veth.name = "veth0";
    veth.address.assign(kMac, kMac + 6);
    LinkRecord vethNewMac = veth;
    vethNewMac.address = {2, 0, 0, 0, 0, 9};
    EXPECT_EQ(AdapterGuid(veth, 1), AdapterGuid(vethNewMac, 1)) << "a random MAC is not an identity";
    EXPECT_NE(AdapterGuid(veth, kAddrAssignPermanent), AdapterGuid(vethNewMac, kAddrAssignPermanent));
    LinkRecord otherName = veth;
    otherName.name = "veth1";
    EXPECT_NE(AdapterGuid(veth, 1), AdapterGuid(otherName, 1));
    EXPECT_NE(AdapterGuid(veth, kAddrAssignPermanent), guid);

    LinkRecord noMac;
    noMac.name = "wg0";
    const std::wstring byName = AdapterGuid(noMac, -1);
    EXPECT_TRUE(std::regex_match(std::string(byName.begin(), byName.end()), form));
}

TEST(LinkMessagesTest, DescriptionFromDriverOrKindWithTapForTunDevices)
{
    LinkRecord link;
    EXPECT_EQ(AdapterDescription(link, "virtio_net"), L"virtio_net");
    link.kind = "veth";
    EXPECT_EQ(AdapterDescription(link, ""), L"veth");
    link.kind = "tun";
    EXPECT_NE(AdapterDescription(link, "").find(L"TAP"), std::wstring::npos);
    link.kind.clear();
    EXPECT_FALSE(AdapterDescription(link, "").empty());
}

} // namespace
