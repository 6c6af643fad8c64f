/*
 * Runs a scripted cloud that answers HTTP (plain or TLS) over TCP and DNS over UDP, and injects
 * faults into chosen requests. Start opens one non-blocking socket and one loop thread per
 * listener. AcceptLoop gives each connection its own worker thread running Serve, while DnsLoop
 * answers datagrams itself. Every wait also polls one eventfd, so Stop can signal it, join the
 * loops and then join the workers. The scenario, faults, per-request counts, TLS contexts, ports
 * and log sit under one mutex, so Reload and SetFaults can swap them while traffic is being
 * served.
 */
#include "testbed/ZarvCloud.h"

#include "platform/linux/DnsMessage.h"
#include "platform/linux/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace zarv::testbed {

namespace {

using Clock = std::chrono::steady_clock;

// Serve checks the head's size before each read, so a head can pass this by at most one 16 KiB
// read before it is logged as head-too-long and the connection dropped.
constexpr size_t kMaxHead = 64 * 1024;
// A declared Content-Length is cut to this, so a larger body is only partly read and the rest is
// ignored.
constexpr size_t kMaxBody = 1024 * 1024;
// How long a client may take to send its request, or to take the reply.
constexpr std::chrono::seconds kIoLimit{10};
// Lines of the exchange log kept in memory.
constexpr size_t kMaxLogLines = 100000;
// Once this many raw requests are kept, the oldest half is dropped before the next one is added.
constexpr size_t kMaxRawRequests = 1000;
// After the reply: how long the client gets to close before the connection is dropped.
constexpr std::chrono::seconds kLingerLimit{2};

using Fd = zarv::platform::linuxos::UniqueFd;

using SslCtx = std::shared_ptr<SSL_CTX>;

// Takes the oldest queued OpenSSL error and then clears the rest of the queue, so a later call
// does not report a stale error from an earlier failure.
std::string OpenSslError()
{
    const unsigned long e = ERR_get_error();
    char text[256] = "unknown TLS error";
    if (e != 0)
        ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Throws instead of returning null. Partial-write mode lets SSL_write return after part of the
// buffer, which Conn::Write's loop expects.
SslCtx LoadContext(const std::string& cert, const std::string& key)
{
    if (cert.empty() || key.empty())
        throw std::runtime_error("zarv-cloud: TLS listener without certificate and key files");
    // The shared_ptr frees the context only when its last holder lets go, so a connection that
    // copied a context keeps it alive even after Reload replaces tls_.
    SslCtx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx)
        throw std::runtime_error("zarv-cloud: " + OpenSslError());
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
        throw std::runtime_error("zarv-cloud: certificate " + cert + " / key " + key + ": " + OpenSslError());
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    return ctx;
}

// Gives "?" if inet_ntop fails.
std::string AddressText(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string PeerText(const sockaddr_in& sa)
{
    return AddressText(sa.sin_addr) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Ready means the fd has the events, Stopped means the stop eventfd is readable, and Failed means
// poll gave an error other than EINTR.
enum class Wait { Ready, Stopped, TimedOut, Failed };

// Waits for `events` on `fd`, for the stop signal, or for the deadline (max(): none).
Wait WaitFor(int fd, short events, int stopFd, Clock::time_point deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Wait::TimedOut;
            // Each poll sleeps at most 60 s to fit poll's int timeout, and the loop recomputes
            // what is left, so deadlines further away still work.
            timeout = static_cast<int>(std::min<long long>(left, 60000));
        }
        pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
        // With fd < 0 only the stop fd is polled. Pause uses this as a sleep that a stop can
        // interrupt.
        const int n = ::poll(p, fd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR)
            return Wait::Failed;
        // EINTR and a poll time-out both loop back, and the deadline check at the top then decides
        // TimedOut.
        if (n <= 0)
            continue;
        // Stop is tested before readiness, so a stopping cloud wins even when data is also
        // waiting.
        if (p[0].revents != 0)
            return Wait::Stopped;
        if (p[1].revents != 0)
            return Wait::Ready;
    }
}

// One accepted TCP connection, plain or TLS, on a non-blocking socket; every wait ends at the
// cloud's stop signal.
class Conn {
public:
    // The stop fd is borrowed and not owned. The socket must already be non-blocking, because
    // every blocking step goes through WaitFor.
    Conn(Fd fd, int stopFd) : fd_(std::move(fd)), stop_(stopFd) {}
    ~Conn()
    {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // SSL_accept on a non-blocking socket keeps asking to read or write. AwaitSsl polls in that
    // direction until the handshake ends, fails, hits the deadline or sees a stop.
    bool StartTls(SSL_CTX* ctx, Clock::time_point deadline, std::string& error)
    {
        ssl_ = SSL_new(ctx);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.Get()) != 1) {
            error = OpenSslError();
            return false;
        }
        for (;;) {
            const int r = SSL_accept(ssl_);
            if (r == 1)
                return true;
            if (!AwaitSsl(r, deadline)) {
                error = "handshake failed: " + OpenSslError();
                return false;
            }
        }
    }

    // Bytes read; 0 at the end of the stream; -1 on failure, time-out or stop.
    ssize_t Read(char* buf, size_t size, Clock::time_point deadline)
    {
        for (;;) {
            if (ssl_ != nullptr) {
                const int r = SSL_read(ssl_, buf, static_cast<int>(size));
                if (r > 0)
                    return r;
                const int e = SSL_get_error(ssl_, r);
                // A close-notify, or a plain EOF with no queued OpenSSL error, counts as end of
                // stream. This covers clients that hang up without close-notify.
                if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                    return 0;
                if (!AwaitSsl(r, deadline))
                    return -1;
            } else {
                const ssize_t r = ::recv(fd_.Get(), buf, size, 0);
                if (r >= 0)
                    return r;
                // EINTR is passed to WaitFor like EAGAIN, and the recv is then retried.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return -1;
                if (WaitFor(fd_.Get(), POLLIN, stop_, deadline) != Wait::Ready)
                    return -1;
            }
        }
    }

    // Returns false on a socket error, a time-out or a stop. MSG_NOSIGNAL keeps a vanished client
    // from raising SIGPIPE, even before Start ignores it.
    bool Write(const std::string& data, Clock::time_point deadline)
    {
        size_t done = 0;
        while (done < data.size()) {
            if (ssl_ != nullptr) {
                const int r = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
                if (r > 0)
                    done += static_cast<size_t>(r);
                else if (!AwaitSsl(r, deadline))
                    return false;
            } else {
                const ssize_t r = ::send(fd_.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (r >= 0)
                    done += static_cast<size_t>(r);
                else if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                         WaitFor(fd_.Get(), POLLOUT, stop_, deadline) != Wait::Ready)
                    return false;
            }
        }
        return true;
    }

    // The orderly end: TLS close-notify, our side shut, then the client's end awaited briefly so
    // unread request bytes do not turn the close into a reset that loses the reply.
    void Finish()
    {
        const auto deadline = Clock::now() + kLingerLimit;
        if (ssl_ != nullptr) {
            // SSL_shutdown gives 0 once our close-notify is sent and 1 once the client's has
            // arrived. A negative result waits for I/O and retries, at most four times.
            for (int i = 0; i < 4; ++i) {
                const int r = SSL_shutdown(ssl_);
                // A result that is not a want-read or want-write error ends the TLS part, and the
                // socket is still shut afterwards.
                if (r != 0 && !AwaitSsl(r, deadline))
                    break;
                if (r == 0 || r == 1)
                    break;
            }
        }
        ::shutdown(fd_.Get(), SHUT_WR);
        Drain(deadline);
    }

    // Until the client closes or the cloud stops; what the client sends is discarded.
    void HoldUntilPeerCloses() { Drain(Clock::time_point::max()); }

private:
    // Turns the SSL error for result r into a poll direction. Any other error, such as a protocol
    // failure, gives false at once.
    bool AwaitSsl(int r, Clock::time_point deadline)
    {
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ)
            return WaitFor(fd_.Get(), POLLIN, stop_, deadline) == Wait::Ready;
        if (e == SSL_ERROR_WANT_WRITE)
            return WaitFor(fd_.Get(), POLLOUT, stop_, deadline) == Wait::Ready;
        return false;
    }

    // Reads and discards until EOF, a hard error, a stop or the deadline. Only max() as the
    // deadline makes it wait for the client indefinitely.
    void Drain(Clock::time_point deadline)
    {
        char buf[4096];
        for (;;) {
            const ssize_t r = ::recv(fd_.Get(), buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return;
            if (r < 0 && WaitFor(fd_.Get(), POLLIN, stop_, deadline) != Wait::Ready)
                return;
        }
    }

    Fd fd_;
    int stop_;
    SSL* ssl_ = nullptr;
};

// Buffer size for exactly one IP_PKTINFO control message. DnsLoop uses it for both the destination
// it reads and the source it sets.
constexpr size_t kPktInfoSpace = CMSG_SPACE(sizeof(in_pktinfo));

// A datagram header for one peer, one buffer and room for the packet information.
msghdr Datagram(sockaddr_in& peer, iovec& iov, char (&control)[kPktInfoSpace])
{
    // msg_controllen starts as the full buffer size. recvmsg shrinks it to what arrived, and
    // sendmsg sends all of it.
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    return msg;
}

// The TLS contexts of a scenario: served, wrong-certificate, unknown-ca (null when the scenario
// names no files for it).
struct TlsContexts {
    SslCtx served, wrong, unknownCa;
};

// When no wrong certificate is named, the wrong context is the served one. unknownCa stays null
// when no files are named, and Serve logs and drops that case.
TlsContexts LoadContexts(const ZarvScenario& scenario)
{
    TlsContexts c;
    c.served = LoadContext(scenario.certFile, scenario.keyFile);
    c.wrong = scenario.wrongCertFile.empty() ? c.served : LoadContext(scenario.wrongCertFile, scenario.wrongKeyFile);
    if (!scenario.unknownCaCertFile.empty())
        c.unknownCa = LoadContext(scenario.unknownCaCertFile, scenario.unknownCaKeyFile);
    return c;
}

// These are the faults that PickFault considers only at the TLS stage, before any request is read.
bool IsTlsFault(ZarvFault::Kind kind)
{
    return kind == ZarvFault::Kind::WrongCertificate || kind == ZarvFault::Kind::UnknownCa ||
           kind == ZarvFault::Kind::HangHandshake;
}

// Blanks that pad the huge reply, written a piece at a time so the cloud never holds it whole.
constexpr size_t kPaddingPiece = 64 * 1024;

// The done flag is shared with the worker's lambda, so ReapWorkers can join only the threads that
// have already ended, without blocking on live ones.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

} // namespace

class CZarvCloud::Impl {
public:
    // Listeners stay fixed for the object's lifetime. Reload overwrites the new scenario's
    // listeners with them.
    explicit Impl(ZarvScenario scenario)
        : listeners_(scenario.listeners), scenario_(std::make_shared<const ZarvScenario>(std::move(scenario)))
    {
        faults_ = scenario_->faults;
    }

    void Start();
    void Stop();
    // ports_ is filled by Start, so .at throws for an index before Start or past the last
    // listener.
    uint16_t Port(size_t index) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ports_.at(index);
    }
    // Clears the counts, so request numbers in the new faults count from 1 again.
    void SetFaults(std::vector<ZarvFault> faults)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_ = std::move(faults);
        counts_.clear();
    }
    std::vector<ZarvFault> Faults() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }
    void Reload(ZarvScenario scenario);
    void Log(const std::string& kind, const std::string& peer, const std::string& head, const std::string& fault);
    std::vector<std::string> LogLines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    std::vector<std::string> RawRequests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return raw_;
    }
    void Record(const std::string& request)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (raw_.size() >= kMaxRawRequests)
            raw_.erase(raw_.begin(), raw_.begin() + kMaxRawRequests / 2);
        raw_.push_back(request);
    }
    // Any sums every kind name ever logged, including "tls", "http" lines from SendHuge and notes
    // from Note. Other kinds count only lines logged under ExchangeName(kind).
    size_t Logged(ZarvExchange kind) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kind != ZarvExchange::Any) {
            const auto it = logged_.find(ExchangeName(kind));
            return it == logged_.end() ? 0 : it->second;
        }
        size_t n = 0;
        for (const auto& [name, count] : logged_)
            n += count;
        return n;
    }
    void SetLogSink(std::function<void(const std::string&)> sink)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = std::move(sink);
    }

private:
    bool HasTls() const
    {
        for (const auto& l : listeners_)
            if (l.protocol == ZarvListener::Protocol::Https)
                return true;
        return false;
    }
    // Callers get a snapshot that stays valid while Reload swaps in a new scenario.
    std::shared_ptr<const ZarvScenario> Scenario() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return scenario_;
    }
    // The fault for the next request of `kind` (TLS faults count under Any).
    ZarvFault PickFault(ZarvExchange kind, bool tlsStage, const std::string& local);
    // True after the full delay. False when a stop (or a poll failure) cut it short, and callers
    // then abandon the exchange.
    bool Pause(std::chrono::milliseconds delay) const
    {
        return WaitFor(-1, 0, stop_.Get(), Clock::now() + delay) == Wait::TimedOut;
    }

    void AcceptLoop(size_t index);
    void DnsLoop(size_t index);
    void Serve(Conn& conn, bool tls, const std::string& peer, const std::string& local);
    void ReapWorkers(bool all);
    void SendHuge(Conn& conn, const std::string& reply, uint64_t bytes, const std::string& peer);

    const std::vector<ZarvListener> listeners_;

    mutable std::mutex mutex_; // guards everything below up to the log sink
    std::shared_ptr<const ZarvScenario> scenario_;
    std::vector<ZarvFault> faults_;
    std::map<std::tuple<ZarvExchange, bool, std::string>, unsigned> counts_; // requests per (kind, TLS stage, local address)
    TlsContexts tls_;
    std::vector<uint16_t> ports_;
    std::vector<std::string> log_;
    std::vector<std::string> raw_; // requests as received, under mutex_
    std::map<std::string, size_t> logged_; // exchanges logged, by kind name
    std::function<void(const std::string&)> sink_;

    std::vector<Fd> sockets_; // one per listener; only Start and Stop change the list
    Fd stop_;                 // eventfd, readable once Stop began
    std::vector<std::thread> loops_;
    std::mutex workersMutex_; // guards workers_
    std::list<Worker> workers_;
};

// Each request bumps two counters: one for all addresses (empty key) and one for its local
// address. The first fault in list order that matches wins. Example: a fault with request 2 and
// empty at fires on the second request of its kind to any address. With at set, it fires on the
// second request to that address. Request 0 matches every request.
ZarvFault CZarvCloud::Impl::PickFault(ZarvExchange kind, bool tlsStage, const std::string& local)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests are counted in all and at each local address, for faults bound to one.
    const unsigned all = ++counts_[{kind, tlsStage, std::string()}];
    const unsigned here = ++counts_[{kind, tlsStage, local}];
    for (const auto& f : faults_) {
        // TLS faults apply only at the TLS stage, and all others only to HTTP or DNS requests.
        if (IsTlsFault(f.kind) != tlsStage)
            continue;
        // At the TLS stage kind is always Any, so the exchange filter is skipped there.
        if (!tlsStage && f.exchange != ZarvExchange::Any && f.exchange != kind)
            continue;
        if (!f.at.empty() && f.at != local)
            continue;
        if (f.request == 0 || f.request == (f.at.empty() ? all : here))
            return f;
    }
    return {};
}

void CZarvCloud::Impl::Log(const std::string& kind, const std::string& peer, const std::string& head,
                           const std::string& fault)
{
    // Line form: kind, peer, the head escaped and in quotes, then the fault name.
    const std::string line = kind + " " + peer + " \"" + EscapeZarvHead(head) + "\" " + fault;
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A long-running cloud keeps only the recent lines; the counts stay whole.
        if (log_.size() >= kMaxLogLines)
            log_.erase(log_.begin(), log_.begin() + kMaxLogLines / 2);
        log_.push_back(line);
        ++logged_[kind];
        // The sink is copied and called outside the lock, so a sink that calls back into the cloud
        // (LogLines, say) does not deadlock on mutex_.
        sink = sink_;
    }
    if (sink)
        sink(line);
}

// A second Start while running does nothing. Any failure throws before a thread starts, and
// sockets opened so far close with their local Fd owners.
void CZarvCloud::Impl::Start()
{
    if (stop_.Get() >= 0)
        return;
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const auto scenario = Scenario();
    TlsContexts tls;
    if (HasTls())
        tls = LoadContexts(*scenario);

    std::vector<Fd> sockets;
    std::vector<uint16_t> ports;
    for (const auto& l : listeners_) {
        const bool udp = l.protocol == ZarvListener::Protocol::Dns;
        Fd fd(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(l.port);
        const int on = 1;
        const std::string where = l.address + ":" + std::to_string(l.port);
        if (fd.Get() < 0 || ::inet_pton(AF_INET, l.address.c_str(), &sa.sin_addr) != 1 ||
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            (udp && ::setsockopt(fd.Get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) ||
            ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (!udp && ::listen(fd.Get(), 64) != 0))
            throw std::runtime_error("zarv-cloud: cannot listen on " + where + ": " + std::strerror(errno));
        // getsockname reports the port the kernel chose when the listener asked for port 0.
        socklen_t len = sizeof sa;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
        ports.push_back(ntohs(sa.sin_port));
        sockets.push_back(std::move(fd));
    }
    Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop)
        throw std::runtime_error(std::string("zarv-cloud: eventfd: ") + std::strerror(errno));

    {
        std::lock_guard<std::mutex> lock(mutex_);
        tls_ = tls;
        ports_ = ports;
    }
    // sockets_ and stop_ are set before the threads start. The loops read them without the mutex,
    // which is why only Start and Stop may change them.
    sockets_ = std::move(sockets);
    stop_ = std::move(stop);
    for (size_t i = 0; i < listeners_.size(); ++i) {
        if (listeners_[i].protocol == ZarvListener::Protocol::Dns)
            loops_.emplace_back([this, i] { DnsLoop(i); });
        else
            loops_.emplace_back([this, i] { AcceptLoop(i); });
    }
}

// The eventfd is written once and never read, so it stays readable and every current and later
// wait sees the stop, including workers in the middle of I/O.
void CZarvCloud::Impl::Stop()
{
    if (stop_.Get() < 0)
        return;
    const uint64_t one = 1;
    (void)!::write(stop_.Get(), &one, sizeof one);
    // The loops are joined first so no new worker is added while ReapWorkers(true) joins them all.
    for (auto& t : loops_)
        t.join();
    loops_.clear();
    ReapWorkers(true);
    sockets_.clear();
    stop_.Reset();
}

// The contexts load before the lock is taken, so a throw leaves the old scenario, faults and
// contexts untouched.
void CZarvCloud::Impl::Reload(ZarvScenario scenario)
{
    TlsContexts tls;
    if (HasTls())
        tls = LoadContexts(scenario);
    scenario.listeners = listeners_;
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = scenario.faults;
    counts_.clear();
    scenario_ = std::make_shared<const ZarvScenario>(std::move(scenario));
    tls_ = tls;
}

// Workers are moved out under the lock and joined after it is released, so AcceptLoop can still
// add workers while this waits.
void CZarvCloud::Impl::ReapWorkers(bool all)
{
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (all || it->done->load())
                finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (auto& w : finished)
        w.thread.join();
}

// A failed accept, such as a client that already reset, just goes back to waiting.
void CZarvCloud::Impl::AcceptLoop(size_t index)
{
    const bool tls = listeners_[index].protocol == ZarvListener::Protocol::Https;
    const int listenFd = sockets_[index].Get();
    for (;;) {
        if (WaitFor(listenFd, POLLIN, stop_.Get(), Clock::time_point::max()) != Wait::Ready)
            return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        Fd fd(::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.Get() < 0)
            continue;
        // Finished workers are reaped on each accept, so the list holds only live or recently
        // ended threads.
        ReapWorkers(false);
        Worker w;
        auto done = w.done;
        sockaddr_in self{};
        socklen_t selfLen = sizeof self;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&self), &selfLen);
        // The connection's own local address lets faults bound to one address (the at field) match
        // on a wildcard listener.
        const std::string local = AddressText(self.sin_addr);
        auto conn = std::make_shared<Conn>(std::move(fd), stop_.Get());
        const std::string peerText = PeerText(peer);
        w.thread = std::thread([this, conn, tls, peerText, local, done] {
            Serve(*conn, tls, peerText, local);
            done->store(true);
        });
        std::lock_guard<std::mutex> lock(workersMutex_);
        workers_.push_back(std::move(w));
    }
}

void CZarvCloud::Impl::Serve(Conn& conn, bool tls, const std::string& peer, const std::string& local)
{
    // One deadline covers the handshake and reading the whole request. Replies get fresh limits
    // per write.
    const auto deadline = Clock::now() + kIoLimit;
    std::string tlsFault = "none";
    if (tls) {
        // The TLS-stage fault is picked once per connection, before the handshake.
        const ZarvFault f = PickFault(ZarvExchange::Any, true, local);
        if (f.kind == ZarvFault::Kind::HangHandshake) {
            Log("tls", peer, "", FaultName(f.kind));
            conn.HoldUntilPeerCloses();
            return;
        }
        SslCtx ctx;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ctx = f.kind == ZarvFault::Kind::WrongCertificate ? tls_.wrong
                  : f.kind == ZarvFault::Kind::UnknownCa      ? tls_.unknownCa
                                                              : tls_.served;
        }
        tlsFault = FaultName(f.kind);
        // A null context happens only for UnknownCa when the scenario names no files.
        if (!ctx) {
            // Serving the right certificate instead would hide the missing file from the test.
            Log("tls", peer, "the scenario names no certificate for this fault", tlsFault);
            return;
        }
        std::string error;
        if (!conn.StartTls(ctx.get(), deadline, error)) {
            Log("tls", peer, error, tlsFault);
            return;
        }
    }

    std::string data;
    size_t end = std::string::npos;
    char buf[16384];
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead) {
            Log("http", peer, data.substr(0, 256), "head-too-long");
            return;
        }
        const ssize_t n = conn.Read(buf, sizeof buf, deadline);
        if (n <= 0) {
            if (!data.empty())
                Log("http", peer, data, "incomplete-request");
            else if (tlsFault != "none")
                // A client that checks the host name after the handshake just hangs up; the
                // fault still leaves its line.
                Log("tls", peer, "closed before a request", tlsFault);
            return;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    // The head keeps its closing blank line. Any bytes read past it are the start of the body.
    const std::string head = data.substr(0, end + 4);
    std::string body = data.substr(end + 4);
    // A body is read only as far as its declared length (the agent's POST declares one).
    size_t length = 0;
    {
        std::string lower = head;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Matching after a newline skips the request line. Offset 16 is the pattern's length, and
        // strtoul skips the space, so "Content-Length: 42" gives 42.
        const size_t at = lower.find("\ncontent-length:");
        if (at != std::string::npos)
            length = std::min<size_t>(std::strtoul(lower.c_str() + at + 16, nullptr, 10), kMaxBody);
    }
    // If the body ends early, the short body is used as is.
    while (body.size() < length) {
        const ssize_t n = conn.Read(buf, sizeof buf, deadline);
        if (n <= 0)
            break;
        body.append(buf, static_cast<size_t>(n));
    }

    const ZarvExchange kind = ClassifyZarvRequest(head);
    const ZarvFault fault = PickFault(kind, false, local);
    // An HTTP-stage fault takes precedence over the TLS fault in the log line.
    const std::string faultText = fault.kind != ZarvFault::Kind::None ? FaultName(fault.kind) : tlsFault;
    // The request is recorded and logged before its fault acts, so even hung or dropped requests
    // show up.
    Record(head + body);
    Log(ExchangeName(kind), peer, head, faultText);

    const auto writeLimit = [] { return Clock::now() + kIoLimit; };
    switch (fault.kind) {
    case ZarvFault::Kind::Hang:
        conn.HoldUntilPeerCloses();
        return;
    case ZarvFault::Kind::Delay:
        // A delay cut short by a stop drops the connection without a reply.
        if (!Pause(fault.delay))
            return;
        break;
    case ZarvFault::Kind::Garbage:
        // A fixed byte string that is not an HTTP reply, followed by an orderly close.
        static const char kGarbage[] = "\x16\x03\x01 \x00\xff<<garbage>> not a reply\r\n\r\n";
        conn.Write(std::string(kGarbage, sizeof kGarbage - 1), writeLimit());
        conn.Finish();
        return;
    case ZarvFault::Kind::Raw:
        conn.Write(fault.raw, writeLimit());
        conn.Finish();
        return;
    default:
        break;
    }
    // The reply is built from the current scenario snapshot, and the fault kind is passed along.
    const ZarvHttpReply reply = BuildZarvHttpReply(*Scenario(), head, body, fault.kind);
    if (fault.kind == ZarvFault::Kind::HugeReply) {
        SendHuge(conn, reply.bytes, fault.bytes, peer);
        return;
    }
    if (fault.kind == ZarvFault::Kind::CloseMidReply) {
        // The connection is dropped without an orderly end: no close-notify or shutdown, just
        // Conn's destruction.
        conn.Write(reply.bytes.substr(0, reply.bytes.size() / 2), writeLimit());
        return; // dropped without an orderly end
    }
    if (!conn.Write(reply.bytes, writeLimit()))
        return;
    // KeepOpen sends the full reply but leaves the connection open until the client closes.
    if (fault.kind == ZarvFault::Kind::KeepOpen) {
        conn.HoldUntilPeerCloses();
        return;
    }
    conn.Finish();
}

// The reply's body grown to `bytes` with leading blanks (still the same JSON or text), sent a
// piece at a time; the log tells how much the client took before it went away.
void CZarvCloud::Impl::SendHuge(Conn& conn, const std::string& reply, uint64_t bytes, const std::string& peer)
{
    // The body is padded with blanks in front of the real content, and Content-Length is rewritten
    // to the padded size. Example: 100 bytes of content with bytes 1000000 sends 15 pieces of
    // 65536, then 16860 blanks, then the 100 bytes. A smaller bytes value sends the content
    // unpadded.
    const size_t split = reply.find("\r\n\r\n");
    const std::string content = split == std::string::npos ? std::string() : reply.substr(split + 4);
    std::string head = split == std::string::npos ? reply : reply.substr(0, split + 4);
    const size_t lengthAt = head.find("Content-Length: ");
    const uint64_t total = std::max<uint64_t>(bytes, content.size());
    if (lengthAt != std::string::npos) {
        const size_t lineEnd = head.find("\r\n", lengthAt);
        head.replace(lengthAt, lineEnd - lengthAt, "Content-Length: " + std::to_string(total));
    }
    const auto limit = [] { return Clock::now() + kIoLimit; };
    uint64_t sent = 0;
    bool whole = conn.Write(head, limit());
    const std::string piece(kPaddingPiece, ' ');
    for (uint64_t left = total - content.size(); whole && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        whole = conn.Write(n == piece.size() ? piece : piece.substr(0, n), limit());
        if (whole) {
            sent += n;
            left -= n;
        }
    }
    // sent counts padding and content, never the head.
    if (whole && conn.Write(content, limit()))
        sent += content.size();
    Log("http", peer, "body bytes sent: " + std::to_string(sent) + " of " + std::to_string(total),
        whole ? "huge-reply" : "huge-reply-cut");
    // A cut transfer gets no orderly end, matching a client that went away.
    if (whole)
        conn.Finish();
}

// Queries on one listener are answered one at a time in this thread, so a Delay fault holds back
// every later query on it.
void CZarvCloud::Impl::DnsLoop(size_t index)
{
    const int fd = sockets_[index].Get();
    char buf[4096];
    for (;;) {
        if (WaitFor(fd, POLLIN, stop_.Get(), Clock::time_point::max()) != Wait::Ready)
            return;
        sockaddr_in peer{};
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[kPktInfoSpace];
        msghdr msg = Datagram(peer, iov, control);
        const ssize_t n = ::recvmsg(fd, &msg, 0);
        if (n < 0)
            continue;
        in_addr local{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                local = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
        }
        const std::string query(buf, static_cast<size_t>(n));
        // The bare source address goes to the reply builder, and the address with its port goes to
        // the log.
        char source[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, source, sizeof source);
        const std::string peerText = PeerText(peer);

        zarv::platform::DnsMessage parsed;
        std::string question;
        // Only a bad header or a response is refused here. Other parse results go on to the reply
        // builder.
        if (zarv::platform::ParseDnsMessage(query, parsed) == zarv::platform::DnsParse::BadHeader || parsed.response) {
            Log("dns", peerText, query.substr(0, 64), "not-a-query");
            continue;
        }
        const ZarvFault fault = PickFault(ZarvExchange::Dns, false, AddressText(local));
        // BuildZarvDnsReply fills question for the log. An empty reply means the query gets no
        // answer.
        const std::string reply = BuildZarvDnsReply(*Scenario(), query, source, fault, question);
        Log("dns", peerText, question, FaultName(fault.kind));
        if (reply.empty())
            continue;
        // A stop during the delay ends the whole loop, not just this query.
        if (fault.kind == ZarvFault::Kind::Delay && !Pause(fault.delay))
            return;

        if (fault.kind == ZarvFault::Kind::OtherSource) {
            // Another address, or the same one from another port: a client that checks where its
            // reply comes from must not take it.
            Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr = local;
            if (!fault.source.empty())
                ::inet_pton(AF_INET, fault.source.c_str(), &from.sin_addr);
            if (other.Get() >= 0 && ::bind(other.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
                ::sendto(other.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            continue;
        }
        // The reply leaves from the address the query was sent to, also on a wildcard listener.
        iovec out{const_cast<char*>(reply.data()), reply.size()};
        alignas(cmsghdr) char outControl[kPktInfoSpace] = {};
        msghdr send = Datagram(peer, out, outControl);
        cmsghdr* c = CMSG_FIRSTHDR(&send);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // ipi_spec_dst picks the reply's source address. ipi_ifindex stays 0, so routing picks the
        // interface.
        info.ipi_spec_dst = local;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        ::sendmsg(fd, &send, 0);
    }
}

CZarvCloud::CZarvCloud(ZarvScenario scenario) : impl_(std::make_unique<Impl>(std::move(scenario))) {}

// Stop joins every thread before impl_ goes away, since the threads use Impl through this.
CZarvCloud::~CZarvCloud()
{
    Stop();
}

void CZarvCloud::Start()
{
    impl_->Start();
}

void CZarvCloud::Stop()
{
    impl_->Stop();
}

uint16_t CZarvCloud::Port(size_t index) const
{
    return impl_->Port(index);
}

void CZarvCloud::SetFaults(std::vector<ZarvFault> faults)
{
    impl_->SetFaults(std::move(faults));
}

std::vector<ZarvFault> CZarvCloud::Faults() const
{
    return impl_->Faults();
}

// A note is logged with "-" as its peer and counts toward Exchanges under its kind.
void CZarvCloud::Note(const std::string& kind, const std::string& text, const std::string& outcome)
{
    impl_->Log(kind, "-", text, outcome);
}

void CZarvCloud::Reload(ZarvScenario scenario)
{
    impl_->Reload(std::move(scenario));
}

std::vector<std::string> CZarvCloud::LogLines() const
{
    return impl_->LogLines();
}

std::vector<std::string> CZarvCloud::RawRequests() const
{
    return impl_->RawRequests();
}

// Counts logged lines, not requests. With Any, notes and TLS lines are counted as well.
size_t CZarvCloud::Exchanges(ZarvExchange kind) const
{
    return impl_->Logged(kind);
}

void CZarvCloud::SetLogSink(std::function<void(const std::string&)> sink)
{
    impl_->SetLogSink(std::move(sink));
}

} // namespace zarv::testbed
