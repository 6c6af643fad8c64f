#include "support/DnsQueryClient.h"

#include "platform/linux/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace zarv::test {

namespace {

sockaddr_in Address(const std::string& address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// Offset just past the question section, or 0 when the message is malformed.
size_t QuestionEnd(const uint8_t* msg, size_t len)
{
    size_t pos = 12;
    while (pos < len && msg[pos] != 0) {
        if ((msg[pos] & 0xC0) != 0)
            return 0;
        pos += 1 + msg[pos];
    }
    pos += 1 + 4; // root label, type, class
    return pos <= len ? pos : 0;
}

} // namespace

std::string QueryA(const std::string& server, uint16_t port, const std::string& name, int timeoutMs)
{
    std::vector<uint8_t> q = {0x5A, 0x17, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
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

    const platform::linuxos::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return {};
    const int fd = sock.Get();
    const sockaddr_in sa = Address(server, port);
    std::string result;
    if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
        static_cast<ssize_t>(q.size())) {
        pollfd p{fd, POLLIN, 0};
        uint8_t msg[1500];
        ssize_t n = 0;
        if (::poll(&p, 1, timeoutMs) == 1 && (n = ::recv(fd, msg, sizeof msg, 0)) >= 12 && msg[0] == 0x5A &&
            msg[1] == 0x17 && (msg[3] & 0x0F) == 0) {
            const size_t len = static_cast<size_t>(n);
            size_t pos = QuestionEnd(msg, len);
            const int answers = (msg[6] << 8) | msg[7];
            for (int i = 0; pos != 0 && i < answers && result.empty(); ++i) {
                // Owner name: labels or a compression pointer.
                while (pos < len && msg[pos] != 0 && (msg[pos] & 0xC0) == 0)
                    pos += 1 + msg[pos];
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
    return result;
}

} // namespace zarv::test
