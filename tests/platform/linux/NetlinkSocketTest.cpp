/*
 * Exercises the netlink socket wrapper in several ways: scanning one dump datagram for its end,
 * error and interruption marks; collecting a dump reply across datagrams; retrying interrupted
 * dumps; draining queued datagrams; and one dump from the real kernel. Fake kernels answer each
 * request with datagrams built by NetlinkDatagram. LinkNames then reparses what a dump collected,
 * to see which link names survived.
 */
#include "platform/linux/NetlinkSocket.h"

#include "platform/linux/LinkMessages.h"
#include "support/FakeNetlinkKernel.h"
#include "support/NetlinkDatagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <sys/socket.h>

using namespace zarv::platform;
using namespace zarv::platform::linuxos;
using FakeKernel = zarv::test::FakeNetlinkKernel;
using zarv::test::NetlinkDatagram;

namespace {

using Bytes = std::vector<uint8_t>;

// Packs one RTM_NEWLINK message per name into a single datagram, with interface indexes 1, 2 and
// so on. When interrupted is set, every message carries NLM_F_DUMP_INTR.
Bytes Links(uint32_t seq, const std::vector<std::string>& names, bool interrupted = false)
{
    NetlinkDatagram d;
    int index = 1;
    for (const auto& name : names) {
        d.Begin(RTM_NEWLINK, seq, index++);
        if (interrupted)
            d.AddFlags(NLM_F_DUMP_INTR);
        d.Str(IFLA_IFNAME, name);
    }
    return d.bytes();
}

Bytes Done(uint32_t seq)
{
    NetlinkDatagram d;
    d.Begin(NLMSG_DONE, seq);
    return d.bytes();
}

// Parses every datagram into one chunk against dump.seq, so messages with another sequence number
// add no names. A parse failure is reported with its problem text, but the loop goes on.
std::vector<std::string> LinkNames(const NetlinkDump& dump)
{
    LinkDumpChunk chunk;
    std::string problem;
    for (const auto& d : dump.datagrams)
        EXPECT_TRUE(ParseLinkDump(d.data(), d.size(), dump.seq, chunk, problem)) << problem;
    std::vector<std::string> names;
    for (const auto& l : chunk.links)
        names.push_back(l.name);
    return names;
}

TEST(NetlinkSocketTest, ScanFindsTheEndTheErrorAndTheInterruption)
{
    struct Case {
        const char* what;
        std::function<void(NetlinkDatagram&)> build;
        bool ok, done, interrupted;
        int error;
    };
    // Every case is scanned for sequence 7. A negative errno ends the dump as a positive error,
    // and zero is an acknowledgement that ends it cleanly. INT_MIN cannot be negated into an
    // errno, so it becomes EPROTO. In the last case, the end, interruption and error marks of
    // sequences 8 and 9 are all ignored.
    const Case cases[] = {
        {"links only", [](NetlinkDatagram& d) { d.Begin(RTM_NEWLINK, 7, 1); }, true, false, false, 0},
        {"links and the end", [](NetlinkDatagram& d) { d.Begin(RTM_NEWLINK, 7, 1); d.Begin(NLMSG_DONE, 7); }, true, true, false, 0},
        {"an interrupted message",
         [](NetlinkDatagram& d) { d.Begin(RTM_NEWLINK, 7, 1); d.AddFlags(NLM_F_DUMP_INTR); }, true, false, true, 0},
        {"an error", [](NetlinkDatagram& d) { d.Error(7, -EPERM); }, true, true, false, EPERM},
        {"an acknowledgement", [](NetlinkDatagram& d) { d.Error(7, 0); }, true, true, false, 0},
        {"an error no errno can be", [](NetlinkDatagram& d) { d.Error(7, INT_MIN); }, true, true, false, EPROTO},
        {"another request's end and marks",
         [](NetlinkDatagram& d) { d.Begin(NLMSG_DONE, 8); d.AddFlags(NLM_F_DUMP_INTR); d.Error(9, -EIO); }, true, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NetlinkDatagram d;
        c.build(d);
        DumpProgress progress;
        std::string problem;
        EXPECT_EQ(ScanDumpDatagram(d.bytes().data(), d.bytes().size(), 7, progress, problem), c.ok) << problem;
        EXPECT_EQ(progress.done, c.done);
        EXPECT_EQ(progress.interrupted, c.interrupted);
        EXPECT_EQ(progress.error, c.error);
    }

    NetlinkDatagram d;
    d.Begin(RTM_NEWLINK, 7, 1);
    Bytes overrun = d.bytes();
    // Sets the first byte of nlmsg_len (its low byte on a little-endian host) to 4 more than the
    // datagram's size, so the message claims bytes that are not there.
    overrun[0] = static_cast<uint8_t>(overrun.size() + 4);
    // Cutting 4 bytes off the end leaves a message shorter than its own length field.
    const Bytes truncated(d.bytes().begin(), d.bytes().end() - 4);
    for (const Bytes& bad : {overrun, truncated}) {
        DumpProgress progress;
        std::string problem;
        EXPECT_FALSE(ScanDumpDatagram(bad.data(), bad.size(), 7, progress, problem));
        EXPECT_FALSE(problem.empty());
    }
}

TEST(NetlinkSocketTest, DumpCollectsTheReplyAcrossDatagrams)
{
    // A datagram with the next sequence number sits between the real ones. Dump still stores it,
    // giving four datagrams, and only parsing against dump.seq drops its link.
    FakeKernel kernel([](int, uint32_t seq) {
        return std::vector<Bytes>{Links(seq, {"lo", "eth0"}), Links(seq + 1, {"stray"}), Links(seq, {"wlan0"}), Done(seq)};
    });
    CNetlinkSocket socket(kernel.TakeSocket());
    NetlinkDump dump;
    std::string error;
    ASSERT_TRUE(socket.Dump(RTM_GETLINK, dump, error)) << error;
    EXPECT_EQ(dump.datagrams.size(), 4u);
    EXPECT_EQ(LinkNames(dump), (std::vector<std::string>{"lo", "eth0", "wlan0"}));

    // A second dump on the same socket is told apart by its own sequence number.
    NetlinkDump second;
    ASSERT_TRUE(socket.Dump(RTM_GETADDR, second, error)) << error;
    const auto requests = kernel.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(second.seq, dump.seq);
    EXPECT_EQ(requests[0].nlmsg_type, RTM_GETLINK);
    EXPECT_EQ(requests[1].nlmsg_type, RTM_GETADDR);
    // The request body is sized for the request type: for RTM_GETADDR an ifaddrmsg follows the
    // header.
    EXPECT_EQ(requests[1].nlmsg_len, NLMSG_LENGTH(sizeof(ifaddrmsg)));
    for (const auto& r : requests)
        EXPECT_EQ(r.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(kernel.Families(), (std::vector<uint8_t>{AF_UNSPEC, AF_UNSPEC}));
}

TEST(NetlinkSocketTest, AnInterruptedDumpIsAskedForAgain)
{
    // The table changes under the first two dumps; the third is whole.
    FakeKernel kernel([](int request, uint32_t seq) {
        if (request < 3)
            return std::vector<Bytes>{Links(seq, {"eth0"}, true), Done(seq)};
        return std::vector<Bytes>{Links(seq, {"eth0", "eth1"}), Done(seq)};
    });
    CNetlinkSocket socket(kernel.TakeSocket());
    NetlinkDump dump;
    std::string error;
    ASSERT_TRUE(socket.Dump(RTM_GETLINK, dump, error)) << error;
    ASSERT_EQ(kernel.Requests().size(), 3u);
    // The dump keeps the sequence number of its last attempt, and only that attempt's two links
    // come out.
    EXPECT_EQ(dump.seq, kernel.Requests().back().nlmsg_seq);
    EXPECT_EQ(LinkNames(dump), (std::vector<std::string>{"eth0", "eth1"}));
}

TEST(NetlinkSocketTest, FailedAndEndlesslyInterruptedDumpsAreFailures)
{
    {
        FakeKernel kernel([](int, uint32_t seq) {
            NetlinkDatagram d;
            d.Error(seq, -EPERM);
            return std::vector<Bytes>{d.bytes()};
        });
        CNetlinkSocket socket(kernel.TakeSocket());
        NetlinkDump dump;
        std::string error;
        EXPECT_FALSE(socket.Dump(RTM_GETLINK, dump, error));
        // The error text names the dump kind and appends strerror of the kernel's errno.
        EXPECT_EQ(error, std::string("netlink link dump: ") + std::strerror(EPERM));
    }
    {
        FakeKernel kernel([](int, uint32_t seq) { return std::vector<Bytes>{Links(seq, {"eth0"}, true), Done(seq)}; });
        CNetlinkSocket socket(kernel.TakeSocket());
        NetlinkDump dump;
        std::string error;
        EXPECT_FALSE(socket.Dump(RTM_GETROUTE, dump, error));
        // When every attempt is interrupted, exactly kDumpAttempts requests go out before the call
        // fails.
        EXPECT_EQ(kernel.Requests().size(), static_cast<size_t>(CNetlinkSocket::kDumpAttempts));
        EXPECT_EQ(error.rfind("netlink route dump: interrupted", 0), 0u) << error;
    }
}

TEST(NetlinkSocketTest, ReceiveBatchDrainsWhatIsQueued)
{
    int fds[2];
    // A datagram socket pair stands in for the netlink socket, and SOCK_DGRAM keeps each send as
    // one datagram.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    CNetlinkSocket socket{UniqueFd(fds[0])};
    const UniqueFd peer(fds[1]);

    std::vector<Bytes> batch;
    // Preset to true so that the call must clear it.
    bool overrun = true;
    std::string error;
    // A zero timeout returns at once with whatever is queued, which here is nothing.
    ASSERT_TRUE(socket.ReceiveBatch(0, batch, overrun, error)) << error;
    EXPECT_TRUE(batch.empty()) << "nothing queued, no wait";
    EXPECT_FALSE(overrun);

    const std::vector<Bytes> sent = {Links(0, {"eth0"}), Links(0, {"eth1"}), Done(0)};
    for (const auto& d : sent)
        ASSERT_EQ(::send(peer.Get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    // All three queued datagrams come back in one batch, in the order they were sent.
    ASSERT_TRUE(socket.ReceiveBatch(5000, batch, overrun, error)) << error;
    EXPECT_EQ(batch, sent);
    // The batch is replaced, not appended to, so once the queue is drained the next call leaves it
    // empty.
    ASSERT_TRUE(socket.ReceiveBatch(10, batch, overrun, error)) << error;
    EXPECT_TRUE(batch.empty());
}

TEST(NetlinkSocketTest, TheKernelDumpsItsLinks)
{
    std::string error;
    // Opens a real route netlink socket, so this test needs a Linux kernel rather than a fake.
    const auto socket = CNetlinkSocket::OpenRoute(0, error);
    ASSERT_NE(socket, nullptr) << error;
    NetlinkDump dump;
    ASSERT_TRUE(socket->Dump(RTM_GETLINK, dump, error)) << error;
    LinkDumpChunk chunk;
    for (const auto& d : dump.datagrams)
        ASSERT_TRUE(ParseLinkDump(d.data(), d.size(), dump.seq, chunk, error)) << error;
    EXPECT_TRUE(chunk.done);
    // A loopback link is expected on any host, so at least one record must pass IsLoopback.
    EXPECT_TRUE(std::any_of(chunk.links.begin(), chunk.links.end(), [](const LinkRecord& l) { return IsLoopback(l); }));
}

} // namespace
