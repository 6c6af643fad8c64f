#pragma once
// The stand-in for the cloud resolver, in the demo and the tests: A queries for names in its
// zones are answered with one fixed address, other questions in (or above) those zones with an
// empty answer, everything else with "no such name". Serves UDP on one address of the current
// network namespace from its own thread. Start and Stop are called from one thread; the
// accessors are safe from any thread.
#include "platform/linux/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CDemoResponder {
public:
    // `zones` are lower-case names without the trailing dot ("zarv.test").
    CDemoResponder(std::vector<std::string> zones, std::string answerIp);
    ~CDemoResponder();
    CDemoResponder(const CDemoResponder&) = delete;
    CDemoResponder& operator=(const CDemoResponder&) = delete;

    // Binds `listenIp`:`port` and starts answering. False and a reason on failure.
    bool Start(const std::string& listenIp, uint16_t port, std::string& error);
    void Stop();

    int Answered() const { return answered_.load(); }
    // The questions answered so far, one "name type from address:port" each, oldest first.
    std::vector<std::string> Questions() const;

private:
    void Serve();

    std::vector<std::string> zones_;
    std::string answerText_;
    uint8_t answer_[4] = {};
    zarv::platform::linuxos::UniqueFd sock_;
    zarv::platform::linuxos::UniqueFd stopRead_, stopWrite_; // a byte here ends the serving thread
    std::atomic<int> answered_{0};
    mutable std::mutex mutex_; // guards questions_
    std::vector<std::string> questions_;
    std::thread thread_;
};

// The reply to one query datagram under the rules above, and the question's name (lower case,
// no trailing dot) and type; empty when the datagram is not a query that can be answered. Pure.
std::string BuildDemoReply(const std::string& query, const std::vector<std::string>& zones, const uint8_t answerIp[4],
                           std::string& name, uint16_t& type);
