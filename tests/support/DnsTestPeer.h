#pragma once
// Minimal DNS over UDP for tests: a responder that answers every A question with one fixed
// address, and a client that asks for one A record. Only for addresses inside the test's own
// network namespace or on the loopback range.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zarv::testing {

class DnsResponder {
public:
    // Binds address:port (the socket is created on the calling thread, in its namespace) and
    // answers from a thread of its own until destroyed. Error() tells when the bind failed.
    DnsResponder(const std::string& address, uint16_t port, const std::string& answer);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    const std::string& Error() const { return error_; }
    int Answered() const { return answered_.load(); }

private:
    void Serve();

    int fd_ = -1;
    uint32_t answer_ = 0;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Asks server:port for the A record of name. Returns the first address of the answer, or an
// empty string when there is none within the time.
std::string QueryA(const std::string& server, uint16_t port, const std::string& name, int timeoutMs);

} // namespace zarv::testing
