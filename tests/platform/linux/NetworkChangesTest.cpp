// The change source on one end of a socket pair that plays the kernel.
// Asio first: its system headers must come before the kernel headers the datagram builder uses.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/linux/NetlinkChangeSource.h"

#include "platform/WinError.h"
#include "support/NetlinkDatagram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zarv::platform;
using namespace zarv::platform::linuxos;
using zarv::test::NetlinkDatagram;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one notification message in its own datagram: an ifinfomsg with the given index, Ethernet
// type and flags, followed by the IFLA_IFNAME attribute.
Bytes LinkNotice(int index, const std::string& name, unsigned flags, uint16_t type = RTM_NEWLINK)
{
    NetlinkDatagram d;
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_type = ARPHRD_ETHER;
    info.ifi_flags = flags;
    d.Message(type, 0, info, 0);
    d.Str(IFLA_IFNAME, name);
    return d.bytes();
}

class NetworkChangesTest : public ::testing::Test {
protected:
    // fds[0] becomes the source's socket and fds[1] stays here as kernel_, so whatever Send writes
    // arrives as if from the kernel. The nonblocking eventfd is handed to the source as its second
    // descriptor.
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        kernel_ = UniqueFd(fds[1]);
        source_ = std::make_unique<CNetlinkChangeSource>(std::make_unique<CNetlinkSocket>(UniqueFd(fds[0])),
                                                         UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    }

    void Send(const Bytes& d) { ASSERT_EQ(::send(kernel_.Get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); }

    UniqueFd kernel_;
    std::unique_ptr<CNetlinkChangeSource> source_;
};

TEST_F(NetworkChangesTest, WaitDrainsEverythingPendingIntoOneBatch)
{
    Send(LinkNotice(3, "veth0", 0));
    // The same link is sent three times: down, then up and running, then removed. Wait must return
    // all three, in order, in one batch.
    Send(LinkNotice(3, "veth0", kLinkUp | kLinkRunning));
    Send(LinkNotice(3, "veth0", 0, RTM_DELLINK));
    NetworkChangeBatch batch;
    ASSERT_EQ(source_->Wait(batch, 5000), kErrorSuccess);
    EXPECT_FALSE(batch.lost);
    ASSERT_EQ(batch.messages.links.size(), 3u);
    EXPECT_TRUE(IsConnected(batch.messages.links[1].link));
    EXPECT_TRUE(batch.messages.links[2].removed);

    // With nothing queued, a 20 ms wait times out and still empties the batch left from the
    // previous call.
    EXPECT_EQ(source_->Wait(batch, 20), kErrorWaitTimeout);
    EXPECT_TRUE(batch.Empty());
    // Take does not wait, so on an empty queue it succeeds with an empty batch.
    EXPECT_EQ(source_->Take(batch), kErrorSuccess);
    EXPECT_TRUE(batch.Empty());
    Send(LinkNotice(4, "tap0", 0));
    // The datagram is already queued once send returns on the socket pair, so Take sees it without
    // waiting.
    ASSERT_EQ(source_->Take(batch), kErrorSuccess);
    EXPECT_EQ(batch.messages.links.size(), 1u);
}

TEST_F(NetworkChangesTest, MalformedOrOversizedDatagramsMakeALostBatch)
{
    Bytes bad = LinkNotice(3, "veth0", 0);
    // The byte after the header and the aligned ifinfomsg is the start of the first attribute's
    // length field.
    bad[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 0xF0; // attribute overruns its message
    Send(LinkNotice(2, "eth0", 0));
    Send(bad);
    NetworkChangeBatch batch;
    ASSERT_EQ(source_->Wait(batch, 5000), kErrorSuccess);
    // A malformed datagram marks the batch lost instead of failing Wait.
    EXPECT_TRUE(batch.lost);
    EXPECT_EQ(batch.messages.links.size(), 1u) << "the well-formed datagram is still read";

    // Larger than the receive buffer: it arrives cut short.
    Bytes huge = LinkNotice(5, "big", 0);
    huge.resize(70000);
    Send(huge);
    // A truncated datagram is dropped whole: lost is set and no messages are kept from it.
    ASSERT_EQ(source_->Wait(batch, 5000), kErrorSuccess);
    EXPECT_TRUE(batch.lost);
    EXPECT_TRUE(batch.messages.Empty());
}

// A component that owns an io_context watches a dup of the descriptor and takes what is pending.
TEST_F(NetworkChangesTest, AnIoContextCanWatchTheDescriptor)
{
    boost::asio::io_context io;
    // The dup gives asio its own descriptor to close, which leaves the source's descriptor open.
    boost::asio::posix::stream_descriptor watch(io, ::dup(source_->Descriptor()));
    std::vector<std::string> names;
    std::function<void(const boost::system::error_code&)> onReadable = [&](const boost::system::error_code& ec) {
        if (ec)
            return;
        NetworkChangeBatch batch;
        ASSERT_EQ(source_->Take(batch), kErrorSuccess);
        for (const LinkMessage& m : batch.messages.links)
            names.push_back(m.link.name);
        // The two notices may arrive in one Take or in two, so the wait is re-armed until both
        // names are seen.
        if (names.size() < 2)
            watch.async_wait(boost::asio::posix::stream_descriptor::wait_read, onReadable);
    };
    watch.async_wait(boost::asio::posix::stream_descriptor::wait_read, onReadable);
    Send(LinkNotice(2, "eth0", 0));
    Send(LinkNotice(3, "eth1", 0));
    // Bounds the test at five seconds in case a notice never arrives.
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1"}));
}

TEST_F(NetworkChangesTest, CancelEndsAWaitAndEveryLaterOne)
{
    NetworkChangeBatch batch;
    uint32_t rc = 0;
    std::thread waiter([&] { rc = source_->Wait(batch); });
    // Gives the waiter time to block first, so Cancel wakes a wait that is already in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source_->Cancel();
    waiter.join();
    EXPECT_EQ(rc, kErrorOperationAborted);
    Send(LinkNotice(2, "eth0", 0));
    // Once cancelled, the source reports aborted even with a notice queued, for Wait, Take and a
    // zero timeout alike.
    EXPECT_EQ(source_->Wait(batch), kErrorOperationAborted);
    EXPECT_EQ(source_->Take(batch), kErrorOperationAborted);
    source_->Cancel(); // twice is harmless
    EXPECT_EQ(source_->Wait(batch, 0), kErrorOperationAborted);
}

TEST_F(NetworkChangesTest, AFailingSocketIsAWindowsCode)
{
    // A pipe is readable but no socket: the receive fails.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd writeEnd(fds[1]);
    CNetlinkChangeSource source(std::make_unique<CNetlinkSocket>(UniqueFd(fds[0])),
                                UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1);
    NetworkChangeBatch batch;
    // The failed receive comes back as some code other than success, timeout or abort; the exact
    // code is not pinned.
    const uint32_t rc = source.Wait(batch, 5000);
    EXPECT_NE(rc, kErrorSuccess);
    EXPECT_NE(rc, kErrorWaitTimeout);
    EXPECT_NE(rc, kErrorOperationAborted);

    std::string error;
    std::unique_ptr<INetworkChangeSource> none;
    // The socket factory fails with errno set to EACCES. Open turns that errno into
    // kErrorAccessDenied and passes the factory's message through.
    CNetlinkChanges failing([](uint32_t, std::string& e) {
        e = "no netlink here";
        errno = EACCES;
        return std::unique_ptr<CNetlinkSocket>();
    });
    EXPECT_EQ(failing.Open(kLinkChanges, none, error), kErrorAccessDenied);
    EXPECT_EQ(error, "no netlink here");
    // An empty group mask is an invalid parameter, and the out pointer stays null after both
    // failures.
    EXPECT_EQ(failing.Open(0, none, error), kErrorInvalidParameter);
    EXPECT_EQ(none, nullptr);
}

TEST_F(NetworkChangesTest, GroupsMapToTheKernelsGroups)
{
    EXPECT_EQ(CNetlinkChanges::KernelGroups(kLinkChanges), static_cast<uint32_t>(RTMGRP_LINK));
    EXPECT_EQ(CNetlinkChanges::KernelGroups(kIpv4AddressChanges | kIpv4RouteChanges),
              static_cast<uint32_t>(RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE));
    // Bits with no kernel counterpart, such as 0x80, map to no groups at all.
    EXPECT_EQ(CNetlinkChanges::KernelGroups(0x80), 0u);
}

} // namespace
