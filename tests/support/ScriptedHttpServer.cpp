/*
 * Implements the scripted server on one Asio I/O thread. Accept picks each connection's reply,
 * taking the front of the queue or else the standing reply, counts the connection and starts a
 * Session. The session optionally does the TLS handshake, reads the request head, writes the
 * chunks with pauses and ends as the reply's End says. Shared state sits in Impl behind one mutex,
 * with a condition variable waking the Wait methods. The destructor posts shutdown work to the I/O
 * thread, so the acceptor and sessions close there before the loop stops and the thread is joined.
 */
#include "support/ScriptedHttpServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zarv::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct ScriptedHttpServer::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::thread thread;
    mutable std::mutex mutex; // guards reply, queued, requests, accepted, closers
    mutable std::condition_variable changed; // requests or accepted grew
    ScriptedReply reply;
    std::deque<ScriptedReply> queued;
    std::vector<std::string> requests;
    int accepted = 0;
    uint16_t port = 0;
    // Each closer holds a shared_ptr to its session, so every session stays alive until the
    // destructor runs its closer.
    std::vector<std::function<void()>> closers; // one per session, run on the I/O thread

    void Accept();
};

namespace {

template <class Stream>
struct Session : std::enable_shared_from_this<Session<Stream>> {
    std::shared_ptr<Stream> stream;
    tcp::socket* socket;
    asio::streambuf in;
    asio::steady_timer timer;
    ScriptedReply reply;
    // Index of the chunk to write next; it equals chunks.size() once all chunks are sent.
    size_t next = 0;
    std::function<void(std::string)> record;

    Session(std::shared_ptr<Stream> s, tcp::socket* sock, ScriptedReply r, std::function<void(std::string)> rec)
        : stream(std::move(s)), socket(sock), timer(sock->get_executor()), reply(std::move(r)), record(std::move(rec))
    {
    }

    void Close()
    {
        // Cancelling the timer and closing the socket aborts pending operations. Their handlers
        // then get errors and stop without re-arming.
        error_code ignored;
        timer.cancel();
        socket->close(ignored);
    }

    void ReadRequest()
    {
        // Without awaitRequest the reply goes out before anything is read, and no request is
        // recorded.
        if (!reply.awaitRequest)
            return WriteNext();
        asio::async_read_until(*stream, in, "\r\n\r\n", [self = this->shared_from_this()](error_code ec, std::size_t n) {
            if (ec)
                return self->Close();
            const auto data = self->in.data();
            // Records only the n bytes up to and including the blank line. Any bytes read past it
            // stay in `in` and are not recorded.
            self->record(std::string(asio::buffers_begin(data), asio::buffers_begin(data) + static_cast<long>(n)));
            // Hang reads the head and then only drains, never writing.
            if (self->reply.end == ScriptedReply::End::Hang)
                return self->DrainUntilClosed();
            self->WriteNext();
        });
    }

    void DrainUntilClosed()
    {
        // Drops buffered bytes, then reads again. The loop ends only when the peer closes or Close
        // makes the read fail.
        in.consume(in.size());
        stream->async_read_some(in.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (!ec)
                self->DrainUntilClosed();
        });
    }

    void WriteNext()
    {
        // Also covers an empty chunk list, which goes straight to End.
        if (next == reply.chunks.size())
            return End();
        asio::async_write(*stream, asio::buffer(reply.chunks[next]), [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec)
                return self->Close();
            ++self->next;
            // With no pause, or after the last chunk, continues at once. For example, three chunks
            // with a 50 ms pause wait twice, never after the third.
            if (self->reply.pause.count() == 0 || self->next == self->reply.chunks.size())
                return self->WriteNext();
            self->timer.expires_after(self->reply.pause);
            self->timer.async_wait([self](error_code e) {
                if (!e)
                    self->WriteNext();
            });
        });
    }

    void End();
};

template <>
void Session<tcp::socket>::End()
{
    // On plain TCP, Truncate acts like Close. Both half-close the send side so the client sees end
    // of stream, then drain until the client closes.
    if (reply.end == ScriptedReply::End::KeepOpen)
        return DrainUntilClosed();
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    DrainUntilClosed(); // the client closes; then this socket closes with the session
}

template <>
void Session<asio::ssl::stream<tcp::socket>>::End()
{
    if (reply.end == ScriptedReply::End::KeepOpen)
        return DrainUntilClosed();
    // On TLS, Truncate closes the TCP socket without close-notify.
    if (reply.end == ScriptedReply::End::Truncate)
        return Close();
    // Sends close-notify; the client closes without answering it, which ends the wait.
    stream->async_shutdown([self = shared_from_this()](error_code) { self->Close(); });
}

} // namespace

void ScriptedHttpServer::Impl::Accept()
{
    // An error, such as the acceptor being closed by the destructor, ends the accept loop;
    // otherwise the loop re-arms at the end.
    acceptor.async_accept([self = this](error_code ec, tcp::socket socket) {
        if (ec)
            return;
        ScriptedReply r;
        {
            std::lock_guard<std::mutex> g(self->mutex);
            ++self->accepted;
            self->changed.notify_all();
            // Queued replies are used first, one per connection; after them the standing reply
            // applies.
            if (self->queued.empty()) {
                r = self->reply;
            } else {
                r = self->queued.front();
                self->queued.pop_front();
            }
        }
        auto record = [self](std::string head) {
            std::lock_guard<std::mutex> g(self->mutex);
            self->requests.push_back(std::move(head));
            self->changed.notify_all();
        };
        if (self->tls) {
            auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *self->tls);
            auto session = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
                stream, &stream->next_layer(), r, record);
            {
                std::lock_guard<std::mutex> g(self->mutex);
                // The closer is registered before the handshake, so a client that never completes
                // it is still closed on destruction.
                self->closers.push_back([session] { session->Close(); });
            }
            // With handshake false nothing is started, and the connection sits unanswered until
            // the destructor's closer runs.
            if (r.handshake)
                stream->async_handshake(asio::ssl::stream_base::server, [session](error_code e) {
                    if (e)
                        return session->Close();
                    session->ReadRequest();
                });
        } else {
            auto stream = std::make_shared<tcp::socket>(std::move(socket));
            auto session = std::make_shared<Session<tcp::socket>>(stream, stream.get(), r, record);
            {
                std::lock_guard<std::mutex> g(self->mutex);
                self->closers.push_back([session] { session->Close(); });
            }
            session->ReadRequest();
        }
        self->Accept();
    });
}

ScriptedHttpServer::ScriptedHttpServer(const std::string& certFile, const std::string& keyFile)
    : impl_(std::make_unique<Impl>())
{
    // Both files are needed for TLS. The context calls throw if a file cannot be loaded.
    if (!certFile.empty() && !keyFile.empty()) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(certFile);
        impl_->tls->use_private_key_file(keyFile, asio::ssl::context::pem);
    }
    // Port 0 lets the kernel choose; local_endpoint then reads back the chosen port, which Port
    // returns.
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Accept is queued before the thread starts, so io.run has work and does not return at once.
    impl_->Accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // Shutdown runs on the I/O thread so that the Asio objects are touched only there. The closers
    // are swapped out under the lock and run outside it. io.stop then makes run return, so the
    // join completes.
    asio::post(impl_->io, [impl = impl_.get()] {
        error_code ignored;
        impl->acceptor.close(ignored);
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard<std::mutex> g(impl->mutex);
            closers.swap(impl->closers);
        }
        for (auto& c : closers)
            c();
        impl->io.stop();
    });
    impl_->thread.join();
}

uint16_t ScriptedHttpServer::Port() const
{
    return impl_->port;
}

void ScriptedHttpServer::SetReply(ScriptedReply reply)
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    // Applies only to connections accepted after this call; sessions already running keep their
    // copy.
    impl_->reply = std::move(reply);
}

void ScriptedHttpServer::QueueReplies(std::vector<ScriptedReply> replies)
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    // Appends after replies already queued, preserving order.
    impl_->queued.insert(impl_->queued.end(), replies.begin(), replies.end());
}

std::vector<std::string> ScriptedHttpServer::Requests() const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->requests;
}

int ScriptedHttpServer::Accepted() const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->accepted;
}

} // namespace zarv::test

namespace zarv::test {

bool ScriptedHttpServer::WaitForRequests(size_t count) const
{
    std::unique_lock<std::mutex> l(impl_->mutex);
    // Waits up to 30 s and returns the predicate's final value, so false means the count was not
    // reached.
    return impl_->changed.wait_for(l, std::chrono::seconds(30), [&] { return impl_->requests.size() >= count; });
}

bool ScriptedHttpServer::WaitForAccepted(int count) const
{
    std::unique_lock<std::mutex> l(impl_->mutex);
    return impl_->changed.wait_for(l, std::chrono::seconds(30), [&] { return impl_->accepted >= count; });
}

} // namespace zarv::test
