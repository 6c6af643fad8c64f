#pragma once
// A minimal authoritative-for-everything DNS responder for tests: every A query is answered with
// one fixed address, other types with an empty answer. Serves UDP on one address of the current
// network namespace from its own thread until stopped or destroyed.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zarv::test {

class TinyDnsResponder {
public:
    TinyDnsResponder() = default;
    ~TinyDnsResponder();
    TinyDnsResponder(const TinyDnsResponder&) = delete;
    TinyDnsResponder& operator=(const TinyDnsResponder&) = delete;

    // Binds `listenIp`:`port` and starts answering with `answerIp`. False and a reason on failure.
    bool Start(const std::string& listenIp, uint16_t port, const std::string& answerIp, std::string& error);
    void Stop();
    int queries() const { return queries_.load(); }

private:
    void Serve();

    int sock_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint8_t answer_[4] = {};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// The reply to one query datagram; empty when the datagram is not a query we can answer.
std::string BuildDnsReply(const std::string& query, const uint8_t answerIp[4]);

} // namespace zarv::test
