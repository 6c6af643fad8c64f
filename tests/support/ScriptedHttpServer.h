#pragma once
// A loopback HTTP(S) server that answers each connection with scripted bytes, for tests of the
// client's reading: exact replies, replies in pieces, replies that never come or never end.
// It records each request head as received. Serves from its own thread, joined by the destructor;
// every operation is safe from any thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

struct ScriptedReply {
    enum class End {
        Close,    // close after the last chunk (TLS: close-notify first)
        KeepOpen, // keep the connection after the last chunk
        Hang,     // read the request, send nothing, keep the connection
        Truncate, // TLS: close the socket without close-notify
    };
    std::vector<std::string> chunks;
    std::chrono::milliseconds pause{0}; // between chunks
    End end = End::Close;
    bool handshake = true;      // TLS: false never answers the client's hello
    bool awaitRequest = true;   // false: reply at once, whatever the client sends
};

class ScriptedHttpServer {
public:
    // TLS with the PEM certificate chain and key when both are given; plain TCP otherwise.
    explicit ScriptedHttpServer(const std::string& certFile = "", const std::string& keyFile = "");
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t Port() const;
    // The reply for every connection from now on.
    void SetReply(ScriptedReply reply);
    // Replies for the next connections, one each, before the SetReply one applies again.
    void QueueReplies(std::vector<ScriptedReply> replies);
    // Request heads received so far, oldest first, as bytes up to and including the empty line.
    std::vector<std::string> Requests() const;
    int Accepted() const;
    // Waits until `count` request heads have come, at most 30 s (a hung test's safety net);
    // whether they came.
    bool WaitForRequests(size_t count = 1) const;
    // Waits until `count` connections were accepted, likewise.
    bool WaitForAccepted(int count = 1) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zarv::test
