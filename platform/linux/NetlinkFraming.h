#pragma once
// Walking the messages of one received netlink datagram, for the dump reader and the parsers.
// Pure; safe from any thread.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <string>

namespace zarv::platform::linuxos {

// Calls f(header, payload, payloadLength) for each message in order while f returns true.
// False (and `problem`) when a message length overruns the datagram, or when bytes are left
// over after the last message that was walked to the end.
template <typename F>
bool WalkNetlinkMessages(const uint8_t* data, std::size_t size, std::string& problem, F&& f)
{
    std::size_t pos = 0;
    while (pos + sizeof(nlmsghdr) <= size) {
        nlmsghdr hdr;
        std::memcpy(&hdr, data + pos, sizeof hdr);
        if (hdr.nlmsg_len < sizeof(nlmsghdr) || pos + hdr.nlmsg_len > size) {
            problem = "netlink message length overruns the datagram";
            return false;
        }
        if (!f(hdr, data + pos + NLMSG_HDRLEN, static_cast<std::size_t>(hdr.nlmsg_len - NLMSG_HDRLEN)))
            return true;
        pos += NLMSG_ALIGN(hdr.nlmsg_len);
    }
    if (pos < size) {
        problem = "truncated netlink message";
        return false;
    }
    return true;
}

// Whether the message ends a dump: NLMSG_DONE, or NLMSG_ERROR with the errno in `error`
// (0 for an acknowledgement, after which nothing more follows either).
inline bool EndsDump(const nlmsghdr& hdr, const uint8_t* payload, std::size_t length, int& error)
{
    if (hdr.nlmsg_type == NLMSG_DONE) {
        error = 0;
        return true;
    }
    if (hdr.nlmsg_type != NLMSG_ERROR)
        return false;
    int err = 0;
    if (length >= sizeof(int))
        std::memcpy(&err, payload, sizeof err);
    // No errno is that large; the most negative value cannot even be negated.
    error = err >= 0 ? 0 : err < -4095 ? EPROTO : -err;
    return true;
}

} // namespace zarv::platform::linuxos
