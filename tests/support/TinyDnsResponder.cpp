/*
 * Answers DNS over UDP for tests. BuildDnsReply turns one query into a reply by copying the header
 * and question and, for A queries, appending one fixed record; TinyDnsResponder serves these
 * replies from a thread. Start parses answer_, binds the socket and opens a self-pipe before Serve
 * starts. Stop writes a byte to that pipe to end Serve's poll, joins the thread, then closes all
 * three descriptors. queries_ is atomic because Serve counts on its own thread while queries() is
 * read from the test's thread.
 */
#include "support/TinyDnsResponder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarv::test {

std::string BuildDnsReply(const std::string& query, const uint8_t answerIp[4])
{
    // Refuses datagrams shorter than the 12-byte header and those with the response bit set, so
    // replies are never answered.
    if (query.size() < 12 || (static_cast<uint8_t>(query[2]) & 0x80) != 0)
        return {};
    size_t pos = 12;
    // Walks the question name label by label; a length above 63 cannot be a plain label and is
    // refused.
    while (pos < query.size() && query[pos] != 0) {
        const auto len = static_cast<uint8_t>(query[pos]);
        if (len > 63)
            return {};
        pos += 1 + len;
    }
    // The zero byte ending the name is followed by a 2-byte type and a 2-byte class. For example,
    // example.com starting at 12 has its zero at 24, so the question ends at 29.
    if (pos + 5 > query.size())
        return {};
    const size_t questionEnd = pos + 5;
    const uint16_t qtype = static_cast<uint16_t>((static_cast<uint8_t>(query[pos + 1]) << 8) | static_cast<uint8_t>(query[pos + 2]));
    const bool a = qtype == 1;

    // Anything after the question is dropped; the counts set below say one question and one or
    // zero answers.
    std::string reply = query.substr(0, questionEnd);
    reply[2] = static_cast<char>(0x80 | (query[2] & 0x79) | 0x04); // response, same opcode and RD, authoritative
    reply[3] = static_cast<char>(0x80);                            // recursion available, no error
    reply[4] = 0;
    reply[5] = 1;
    reply[6] = 0;
    reply[7] = a ? 1 : 0;
    // Authority and additional counts are zeroed to match the dropped tail.
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (a) {
        const char rr[] = {'\xC0', '\x0C', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(rr, sizeof rr);
        reply.append(reinterpret_cast<const char*>(answerIp), 4);
    }
    return reply;
}

TinyDnsResponder::~TinyDnsResponder()
{
    Stop();
}

bool TinyDnsResponder::Start(const std::string& listenIp, uint16_t port, const std::string& answerIp, std::string& error)
{
    // The answer address is parsed first, so a bad one fails before any descriptor is opened.
    if (inet_pton(AF_INET, answerIp.c_str(), answer_) != 1) {
        error = "bad answer address";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, listenIp.c_str(), &addr.sin_addr) != 1) {
        error = "bad listen address";
        return false;
    }
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // If any step here fails, descriptors already opened stay in their fields and are closed by
    // Stop, which the destructor calls.
    if (sock_ < 0 || ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        error = std::string("responder socket: ") + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void TinyDnsResponder::Stop()
{
    // The thread exists only after a successful Start, so the wake-up byte is written only then.
    if (thread_.joinable()) {
        const char c = 'x';
        (void)!::write(stopPipe_[1], &c, 1);
        thread_.join();
    }
    // Each field is reset to -1 after closing, so a second Stop, as from the destructor, closes
    // nothing twice.
    for (int* fd : {&sock_, &stopPipe_[0], &stopPipe_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void TinyDnsResponder::Serve()
{
    char buf[1500];
    for (;;) {
        pollfd fds[2] = {{sock_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the stop pipe ends the loop, even when a query is waiting too.
        if (fds[1].revents != 0)
            return;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0)
            continue;
        // Every received datagram is counted, including ones BuildDnsReply refuses.
        ++queries_;
        const std::string reply = BuildDnsReply(std::string(buf, static_cast<size_t>(n)), answer_);
        if (!reply.empty())
            ::sendto(sock_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

} // namespace zarv::test
