/*
 * Provides a minimal UDP DNS responder and a hand-built client for tests. DnsResponder binds its
 * socket and serves on its own thread, answering each well-formed query with one A record holding
 * the fixed address. Destruction sets stop_ and joins, and the 100 ms poll bounds how long that
 * takes. QueryA sends one query with a fixed id and returns the first A record of a matching
 * reply.
 */
#include "support/DnsTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace zarv::testing {

namespace {

sockaddr_in Address(const std::string& address, uint16_t port)
{
    // IPv4 address and port in network byte order for bind and sendto.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// Offset just past the question section, or 0 when the message is malformed.
size_t QuestionEnd(const uint8_t* msg, size_t len)
{
    // The question starts after the 12-byte header, and each label is a length byte plus that many
    // bytes. A compression bit means rejection. For "a.b", pos moves 12 to 14 to 16, meets the
    // root zero and ends at 21.
    size_t pos = 12;
    while (pos < len && msg[pos] != 0) {
        if ((msg[pos] & 0xC0) != 0)
            return 0;
        pos += 1 + msg[pos];
    }
    pos += 1 + 4; // root label, type, class
    // The end must not pass the received length; 0 doubles as the failure value, since no valid
    // end is below 17.
    return pos <= len ? pos : 0;
}

} // namespace

DnsResponder::DnsResponder(const std::string& address, uint16_t port, const std::string& answer)
{
    ::inet_pton(AF_INET, answer.c_str(), &answer_);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = Address(address, port);
    // On failure error_ is set and no thread starts, so the destructor has nothing to join.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        error_ = std::string("bind: ") + std::strerror(errno);
        return;
    }
    thread_ = std::thread([this] { Serve(); });
}

DnsResponder::~DnsResponder()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void DnsResponder::Serve()
{
    // The short poll timeout lets the loop notice stop_ within about 100 ms.
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        uint8_t msg[1500];
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        const ssize_t n = ::recvfrom(fd_, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (n < 12)
            continue;
        const size_t qend = QuestionEnd(msg, static_cast<size_t>(n));
        if (qend == 0)
            continue;
        // The reply copies the query up to the end of its question, so the id and question are
        // echoed. Anything after it is dropped, which is why every count field is rewritten.
        std::vector<uint8_t> reply(msg, msg + qend);
        reply[2] = 0x84 | (msg[2] & 0x01); // response, authoritative, recursion desired copied
        reply[3] = 0x80;                     // recursion available, no error
        reply[4] = 0, reply[5] = 1;          // one question
        reply[6] = 0, reply[7] = 1;          // one answer
        std::memset(&reply[8], 0, 4);        // no authority or additional records
        // Owner pointer to offset 12 (the question's name), type A, class IN, TTL 60, data length
        // 4; the four address bytes follow.
        const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.insert(reply.end(), rr, rr + sizeof rr);
        const auto* a = reinterpret_cast<const uint8_t*>(&answer_);
        reply.insert(reply.end(), a, a + 4);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), peerLen);
        ++answered_;
    }
}

std::string QueryA(const std::string& server, uint16_t port, const std::string& name, int timeoutMs)
{
    // Fixed id, recursion desired, one question.
    std::vector<uint8_t> q = {0x5A, 0x17, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Empty labels are skipped, so "a.b." encodes like "a.b": 1 'a' 1 'b', then the root zero,
    // type 1 and class 1.
    while (start <= name.size()) {
        const size_t dot = name.find('.', start);
        const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!label.empty()) {
            q.push_back(static_cast<uint8_t>(label.size()));
            q.insert(q.end(), label.begin(), label.end());
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    const sockaddr_in sa = Address(server, port);
    std::string result;
    if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
        static_cast<ssize_t>(q.size())) {
        pollfd p{fd, POLLIN, 0};
        uint8_t msg[1500];
        ssize_t n = 0;
        // Only a reply with the same id and response code 0 is read.
        if (::poll(&p, 1, timeoutMs) == 1 && (n = ::recv(fd, msg, sizeof msg, 0)) >= 12 && msg[0] == 0x5A &&
            msg[1] == 0x17 && (msg[3] & 0x0F) == 0) {
            const size_t len = static_cast<size_t>(n);
            size_t pos = QuestionEnd(msg, len);
            const int answers = (msg[6] << 8) | msg[7];
            // The loop stops at the first A record; other records are skipped by their data
            // length.
            for (int i = 0; pos != 0 && i < answers && result.empty(); ++i) {
                // Owner name: labels or a compression pointer.
                while (pos < len && msg[pos] != 0 && (msg[pos] & 0xC0) == 0)
                    pos += 1 + msg[pos];
                // An owner name ends in either a two-byte pointer or the one-byte root label. The
                // 10 bytes after it are type, class, TTL and data length.
                pos += (pos < len && (msg[pos] & 0xC0) == 0xC0) ? 2 : 1;
                if (pos + 10 > len)
                    break;
                const int type = (msg[pos] << 8) | msg[pos + 1];
                const size_t rdlen = static_cast<size_t>((msg[pos + 8] << 8) | msg[pos + 9]);
                pos += 10;
                if (pos + rdlen > len)
                    break;
                if (type == 1 && rdlen == 4) {
                    char text[INET_ADDRSTRLEN];
                    ::inet_ntop(AF_INET, msg + pos, text, sizeof text);
                    result = text;
                }
                pos += rdlen;
            }
        }
    }
    ::close(fd);
    // Empty on a socket, send, timeout or parse failure, or when no A record came.
    return result;
}

} // namespace zarv::testing
