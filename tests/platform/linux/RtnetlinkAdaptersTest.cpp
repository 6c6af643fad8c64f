#include "platform/linux/RtnetlinkAdapters.h"

#include "platform/Registry.h"
#include "platform/TcpipStack.h"
#include "platform/standin/RegistryStandIn.h"
#include "support/FakeNetlinkKernel.h"
#include "support/NetlinkDatagram.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using namespace zarv::platform;
using zarv::test::FakeNetlinkKernel;
using zarv::test::NetlinkDatagram;
namespace fs = std::filesystem;

namespace {

// eth0's hardware address, used both in the dumped link and in the expected GUID.
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// Adapters from a fake kernel's link dumps (one fresh socket per listing, as on the machine)
// and a scratch sysfs folder.
class RtnetlinkAdaptersTest : public ::testing::Test {
protected:
    zarv::test::TempDir dir;
    std::shared_ptr<IRegistry> registry = std::make_shared<standin::CRegistryStandIn>(dir / "registry");
    fs::path sysfs = dir / "class-net";
    FakeNetlinkKernel::Reply reply;
    // Keeps each fake kernel alive as long as the socket taken from it, and lets tests count how
    // many sockets were opened.
    std::vector<std::unique_ptr<FakeNetlinkKernel>> kernels;
    std::string openError; // when set, the socket cannot be opened

    CRtnetlinkAdapters Adapters()
    {
        // Every call opens one socket on a fresh fake kernel, so kernels.size() counts the dumps
        // performed.
        return CRtnetlinkAdapters(registry, sysfs, [this](std::string& error) -> std::unique_ptr<linuxos::CNetlinkSocket> {
            if (!openError.empty()) {
                error = openError;
                return nullptr;
            }
            kernels.push_back(std::make_unique<FakeNetlinkKernel>(reply));
            return std::make_unique<linuxos::CNetlinkSocket>(kernels.back()->TakeSocket());
        });
    }
};

TEST_F(RtnetlinkAdaptersTest, ListsTheDumpedLinksWithTheirDriverAndRegistryKey)
{
    // addr_assign_type 0 and the driver link feed eth0's GUID and description; tap0 gets no sysfs
    // entries.
    zarv::test::WriteFileText(sysfs / "eth0" / "addr_assign_type", "0\n");
    fs::create_directories(sysfs / "eth0" / "device");
    fs::create_directory_symlink("../../../bus/virtio/drivers/virtio_net", sysfs / "eth0" / "device" / "driver");
    // The dump spans two datagrams, with lo and eth0 in the first and tap0 (kind "tun") plus
    // NLMSG_DONE in the second, so the listing must keep reading until the done message.
    reply = [](int, uint32_t seq) {
        NetlinkDatagram links;
        links.Begin(RTM_NEWLINK, seq, 1, ARPHRD_LOOPBACK, IFF_LOOPBACK);
        links.Str(IFLA_IFNAME, "lo");
        links.Begin(RTM_NEWLINK, seq, 2);
        links.Str(IFLA_IFNAME, "eth0");
        links.Attr(IFLA_ADDRESS, kMac, sizeof kMac);
        NetlinkDatagram more;
        more.Begin(RTM_NEWLINK, seq, 7, ARPHRD_NONE);
        more.Str(IFLA_IFNAME, "tap0");
        more.Kind("tun");
        more.Begin(NLMSG_DONE, seq);
        return std::vector<FakeNetlinkKernel::Bytes>{links.bytes(), more.bytes()};
    };
    LinkRecord eth;
    eth.name = "eth0";
    eth.address.assign(kMac, kMac + 6);
    LinkRecord tap;
    tap.name = "tap0";
    // Expected GUIDs come from AdapterGuid itself: eth0 with permanent address assignment, tap0
    // with -1 since it has no sysfs value and no address.
    const std::wstring ethGuid = AdapterGuid(eth, kAddrAssignPermanent);
    const std::wstring tapGuid = AdapterGuid(tap, -1);

    auto adapters = Adapters();
    std::vector<NetAdapter> list;
    std::string error;
    ASSERT_TRUE(adapters.ListAdapters(list, error)) << error;
    ASSERT_EQ(list.size(), 2u) << "the loopback link is no adapter";
    EXPECT_EQ(list[0].name, L"eth0");
    EXPECT_EQ(list[0].guid, ethGuid);
    // eth0's description is the last component of its driver link; tap0, with no driver, is
    // described by its tun link kind.
    EXPECT_EQ(list[0].description, L"virtio_net");
    EXPECT_EQ(list[0].index, 2);
    EXPECT_EQ(list[1].name, L"tap0");
    EXPECT_EQ(list[1].guid, tapGuid);
    EXPECT_EQ(list[1].description, L"TUN/TAP virtual adapter");
    for (const auto& a : list) {
        std::unique_ptr<IRegistryKey> key;
        EXPECT_EQ(registry->OpenKey(kTcpipInterfacesKey + a.guid, RegAccess::Read, key), 0u) << "key made for a new adapter";
    }

    EXPECT_EQ(adapters.FriendlyName(tapGuid), L"tap0");
    EXPECT_EQ(adapters.FriendlyName(L"{00000000-0000-0000-0000-000000000000}"), L"");
    // Three dumps: one for ListAdapters and one for each FriendlyName call, including the one for
    // an unknown GUID.
    EXPECT_EQ(kernels.size(), 3u) << "every listing dumps afresh";
}

TEST_F(RtnetlinkAdaptersTest, AFailedDumpIsAFailedListing)
{
    reply = [](int, uint32_t seq) {
        NetlinkDatagram d;
        // The kernel answers the dump with an EPERM error, reported as "netlink link dump: "
        // followed by the strerror text.
        d.Error(seq, -EPERM);
        return std::vector<FakeNetlinkKernel::Bytes>{d.bytes()};
    };
    std::vector<NetAdapter> list;
    std::string error;
    EXPECT_FALSE(Adapters().ListAdapters(list, error));
    EXPECT_EQ(error, std::string("netlink link dump: ") + std::strerror(EPERM));

    // When the factory cannot open a socket, its error text is passed through unchanged, and
    // FriendlyName returns an empty string.
    openError = "netlink socket: Too many open files";
    EXPECT_FALSE(Adapters().ListAdapters(list, error));
    EXPECT_EQ(error, openError);
    EXPECT_EQ(Adapters().FriendlyName(L"{X}"), L"");
}

} // namespace
