/*
 * Answers DNS queries over UDP for tests. BuildDemoReply turns one datagram into a reply.
 * CDemoResponder binds the socket, runs Serve on its own thread to receive, answer and record each
 * question, and ends that thread through a pipe.
 */
#include "testbed/DemoResponder.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool EndsWithLabel(const std::string& name, const std::string& zone)
{
    // True when the name is the zone or ends in it at a label boundary: "a.zarv.test" is under
    // "zarv.test", "azarv.test" is not.
    return name == zone ||
           (name.size() > zone.size() && name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
            name[name.size() - zone.size() - 1] == '.');
}

} // namespace

std::string BuildDemoReply(const std::string& query, const std::vector<std::string>& zones, const uint8_t answerIp[4],
                           std::string& name, uint16_t& type)
{
    name.clear();
    // The outputs are reset so that a rejected datagram leaves an empty name and type 0. The 0xF8
    // mask below covers the QR bit and the four opcode bits; bytes 4-5 are the question count.
    type = 0;
    // A query (QR clear, opcode 0) with exactly one question.
    if (query.size() < 12 || (static_cast<uint8_t>(query[2]) & 0xF8) != 0 || query[4] != 0 || query[5] != 1)
        return {};
    size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) {
        const auto len = static_cast<uint8_t>(query[pos]);
        // A length above 63 also rejects compression pointers, and the bound keeps room for the
        // terminating zero byte.
        if (len > 63 || pos + 1 + len >= query.size())
            return {};
        if (!name.empty())
            name += '.';
        for (size_t i = pos + 1; i <= pos + len; ++i)
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[i])));
        pos += 1 + len;
    }
    if (pos + 5 > query.size())
        return {};
    // The question ends after its zero byte, two type bytes and two class bytes; anything after it
    // is left out of the reply.
    const size_t questionEnd = pos + 5;
    type = static_cast<uint16_t>((static_cast<uint8_t>(query[pos + 1]) << 8) | static_cast<uint8_t>(query[pos + 2]));

    bool inZone = false;
    bool aboveZone = false; // an ancestor of a zone exists, with nothing of its own
    for (const auto& zone : zones) {
        inZone = inZone || EndsWithLabel(name, zone);
        // The root name is above any zone, and "test" is above "zarv.test". With no zones both
        // flags stay false and every name gets NXDOMAIN.
        aboveZone = aboveZone || name.empty() || EndsWithLabel(zone, name);
    }
    const bool answer = inZone && type == 1;

    std::string reply = query.substr(0, questionEnd);
    reply[2] = static_cast<char>(0x84 | (query[2] & 0x01)); // response, authoritative, RD copied
    // A non-A question in a zone, or any name above one, gets rcode 0 with no answer.
    reply[3] = static_cast<char>(0x80 | (inZone || aboveZone ? 0 : 3)); // RA; NXDOMAIN outside the zones
    reply[6] = 0;
    reply[7] = answer ? 1 : 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (answer) {
        // The record's name points at offset 12, the question's name. Type A, class IN, TTL 60 and
        // data length 4 follow it.
        const char rr[] = {'\xC0', '\x0C', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(rr, sizeof rr);
        reply.append(reinterpret_cast<const char*>(answerIp), 4);
    }
    return reply;
}

CDemoResponder::CDemoResponder(std::vector<std::string> zones, std::string answerIp)
    : zones_(std::move(zones)), answerText_(std::move(answerIp))
{
}

CDemoResponder::~CDemoResponder()
{
    Stop();
}

bool CDemoResponder::Start(const std::string& listenIp, uint16_t port, std::string& error)
{
    if (inet_pton(AF_INET, answerText_.c_str(), answer_) != 1) {
        error = "bad answer address " + answerText_;
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, listenIp.c_str(), &addr.sin_addr) != 1) {
        error = "bad listen address " + listenIp;
        return false;
    }
    sock_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock_ || ::bind(sock_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !zarv::platform::linuxos::MakePipe(stopRead_, stopWrite_)) {
        error = "responder socket on " + listenIp + ":" + std::to_string(port) + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void CDemoResponder::Stop()
{
    if (thread_.joinable()) {
        // One byte on the stop pipe wakes the serving poll. The descriptors close only after the
        // join, so the thread never polls a closed one.
        const char c = 'x';
        (void)!::write(stopWrite_.Get(), &c, 1);
        thread_.join();
    }
    sock_.Reset();
    stopRead_.Reset();
    stopWrite_.Reset();
}

std::vector<std::string> CDemoResponder::Questions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_;
}

void CDemoResponder::Serve()
{
    char buf[1500];
    for (;;) {
        pollfd fds[2] = {{sock_.Get(), POLLIN, 0}, {stopRead_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(sock_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0)
            continue;
        std::string name;
        uint16_t type = 0;
        const std::string reply = BuildDemoReply(std::string(buf, static_cast<size_t>(n)), zones_, answer_, name, type);
        // Rejected datagrams get no reply and are neither counted nor recorded.
        if (reply.empty())
            continue;
        char peer[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            questions_.push_back(name + ". " + (type == 1 ? std::string("A") : "type " + std::to_string(type)) +
                                 " from " + peer + ":" + std::to_string(ntohs(from.sin_port)));
        }
        ++answered_;
        ::sendto(sock_.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}
