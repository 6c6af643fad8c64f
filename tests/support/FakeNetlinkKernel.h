#pragma once
// A stand-in for the kernel's side of a netlink socket: one end of a datagram socket pair, served
// by a thread that answers each request with datagrams a test composes. The waits on both ends
// are bounded, so a broken test fails instead of hanging.
#include "platform/linux/UniqueFd.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <linux/netlink.h>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace zarv::test {

// A thread reads each request and answers it with the datagrams `reply` gives for the request's
// number (1-based) and sequence number.
class FakeNetlinkKernel {
public:
    using Bytes = std::vector<uint8_t>;
    using Reply = std::function<std::vector<Bytes>(int request, uint32_t seq)>;

    explicit FakeNetlinkKernel(Reply reply) : reply_(std::move(reply))
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        ours_ = platform::linuxos::UniqueFd(fds[0]);
        kernel_ = platform::linuxos::UniqueFd(fds[1]);
        timeval tv{5, 0};
        ::setsockopt(ours_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(kernel_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeNetlinkKernel()
    {
        ::shutdown(kernel_.Get(), SHUT_RDWR);
        thread_.join();
    }

    FakeNetlinkKernel(const FakeNetlinkKernel&) = delete;
    FakeNetlinkKernel& operator=(const FakeNetlinkKernel&) = delete;

    // Our end of the pair, for a CNetlinkSocket.
    platform::linuxos::UniqueFd TakeSocket() { return std::move(ours_); }
    // The requests' headers as the kernel saw them, and the family each asked for.
    std::vector<nlmsghdr> Requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<uint8_t> Families() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return families_;
    }

private:
    void Serve()
    {
        for (int n = 1;; ++n) {
            Bytes buf(4096);
            const ssize_t got = ::recv(kernel_.Get(), buf.data(), buf.size(), 0);
            if (got < static_cast<ssize_t>(NLMSG_HDRLEN))
                return;
            nlmsghdr h;
            std::memcpy(&h, buf.data(), sizeof h);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(h);
                families_.push_back(got > static_cast<ssize_t>(NLMSG_HDRLEN) ? buf[NLMSG_HDRLEN] : 0xFF);
            }
            for (const Bytes& d : reply_(n, h.nlmsg_seq))
                ::send(kernel_.Get(), d.data(), d.size(), 0);
        }
    }

    Reply reply_;
    mutable std::mutex mutex_; // guards requests_ and families_
    std::vector<nlmsghdr> requests_;
    std::vector<uint8_t> families_;
    platform::linuxos::UniqueFd ours_, kernel_;
    std::thread thread_;
};

} // namespace zarv::test
