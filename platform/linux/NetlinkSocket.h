#pragma once
// A netlink socket: asks the kernel for a dump of one of its tables and collects the reply, and
// receives what the kernel sends on its own (change notifications) a batch at a time. Turning
// the datagrams into records is left to the pure parsers (LinkMessages.h and the like).
// One object is used by one thread at a time.
#include "platform/linux/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform::linuxos {

// What the datagrams of a dump reply said so far about the dump with sequence number `seq`.
struct DumpProgress {
    bool done = false;        // NLMSG_DONE, or an NLMSG_ERROR that ends the dump, was seen
    int error = 0;            // errno from an NLMSG_ERROR reply
    bool interrupted = false; // the kernel marked a message NLM_F_DUMP_INTR: the table changed meanwhile
};

// Reads the framing of one received datagram into `progress`; messages of other sequence
// numbers are skipped. False (and `problem`) when a message length overruns the datagram or
// bytes are left over. Pure.
bool ScanDumpDatagram(const uint8_t* data, std::size_t size, uint32_t seq, DumpProgress& progress,
                      std::string& problem);

// The reply of one dump: its datagrams in the order received, and the sequence number its
// messages carry.
struct NetlinkDump {
    uint32_t seq = 0;
    std::vector<std::vector<uint8_t>> datagrams;
};

class CNetlinkSocket {
public:
    // A dump the kernel keeps marking interrupted is given up after this many requests.
    static constexpr int kDumpAttempts = 3;

    // Takes a bound netlink socket (tests hand in one end of a socket pair playing the kernel).
    explicit CNetlinkSocket(UniqueFd fd);

    // A NETLINK_ROUTE socket in the calling thread's network namespace, joined to the
    // multicast `groups` (0: none). A receive waits at most five seconds, so a wedged socket
    // cannot hold its caller. Null and a reason when it cannot be opened.
    static std::unique_ptr<CNetlinkSocket> OpenRoute(uint32_t groups, std::string& error);

    // Asks for a dump of `type` (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE) of every address family
    // and collects the reply up to its end. An interrupted dump is asked for again. False and a
    // reason when the dump fails or cannot be completed.
    bool Dump(uint16_t type, NetlinkDump& out, std::string& error);

    // Waits up to `waitMs` (negative: without limit) for a datagram, then takes the datagrams
    // already queued without waiting again (at most a few hundred). True with no datagrams when the wait ended empty.
    // `overrun` is set when the kernel dropped messages for want of room (ENOBUFS) or a datagram
    // was larger than the receive buffer: what was missed can only be learned from a fresh
    // dump. False and a reason on a socket error.
    bool ReceiveBatch(int waitMs, std::vector<std::vector<uint8_t>>& datagrams, bool& overrun, std::string& error);

    // The datagrams queued now, without waiting (at most a few hundred); `overrun` as above.
    // False and a reason on a socket error, with LastErrno() saying which.
    bool TakePending(std::vector<std::vector<uint8_t>>& datagrams, bool& overrun, std::string& error);

    int Fd() const { return fd_.Get(); }
    // The errno of the last failed receive.
    int LastErrno() const { return lastErrno_; }
    // Datagrams dropped because another process, not the kernel, sent them.
    std::size_t ForeignDropped() const { return foreignDropped_; }

private:
    enum class Got { Datagram, Nothing, Overrun, Truncated, Failed };
    Got ReceiveOne(int flags, std::vector<uint8_t>& datagram, std::string& error);

    UniqueFd fd_;
    uint32_t seq_ = 0; // of the last request sent
    int lastErrno_ = 0;
    std::size_t foreignDropped_ = 0;
};

} // namespace zarv::platform::linuxos
