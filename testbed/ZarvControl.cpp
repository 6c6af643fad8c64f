// Switching zarv-cloud's faults while it runs: the request words, the control socket and its client.
#include "testbed/ZarvCloud.h"

#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zarv::testbed {

namespace {

using Fd = zarv::platform::linuxos::UniqueFd;
using Clock = std::chrono::steady_clock;

// Lets a test change zarv-cloud's fault list while it runs, through one-line text requests on a
// Unix stream socket. ZarvControl turns a request's words into a new list: it takes the cloud's
// current faults, edits a copy, hands the whole list back through SetFaults, and answers with a
// line starting "ok" or "error:". CZarvControlServer's Start makes a listening socket and an
// eventfd and starts a thread that serves one client at a time; Stop signals the eventfd, joins
// the thread and removes the socket file. SendZarvControl is the client: it joins the words into
// one line and reads one reply line within one deadline. A request that passes kMaxRequest bytes
// without a line feed gets no reply.
constexpr size_t kMaxRequest = 4096;
// How long one control client may take to send its line and take the reply.
constexpr std::chrono::seconds kClientLimit{5};

// Items are separated by single spaces, with the delay and request number appended when set; a 250
// ms delay on dns for request 3 gives "dns:delay(250ms)#3", and an empty list gives "none".
std::string Describe(const std::vector<ZarvFault>& faults)
{
    if (faults.empty())
        return "none";
    std::string text;
    for (const auto& f : faults) {
        text += text.empty() ? "" : " ";
        text += std::string(ExchangeName(f.exchange)) + ":" + FaultName(f.kind);
        if (f.kind == ZarvFault::Kind::Delay)
            text += "(" + std::to_string(f.delay.count()) + "ms)";
        if (f.request != 0)
            text += "#" + std::to_string(f.request);
    }
    return text;
}

// Only plain digits are accepted, at most nine, so stoll cannot throw or overflow, and signs,
// blanks or "1e3" are refused; "3600000" passes the delay range, "-1" fails the digit check.
bool WholeNumber(const std::string& text, long long low, long long high, long long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoll(text);
    return value >= low && value <= high;
}

// Throws on an empty or too long path; the length test leaves room for the terminating zero that
// memcpy copies with size()+1, so sizeof sun_path - 1 bytes is the longest path allowed.
sockaddr_un SocketAddress(const std::string& path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path)
        throw std::runtime_error("zarv-cloud: control socket path empty or too long: " + path);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return sa;
}

// Waits for `events` on `fd` until `deadline`, or until `stopFd` (when given) turns readable.
bool Await(int fd, short events, Clock::time_point deadline, int stopFd = -1)
{
    // The remaining time is recomputed on every pass, so EINTR or a spurious wakeup never extends
    // the deadline; a poll timeout loops back and leaves here.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // With stopFd at -1 only the first entry is polled, because nfds is then 1.
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            return false;
        if (n <= 0)
            continue;
        // The stop signal is checked before the descriptor, so a pending stop wins even when the
        // client is ready too.
        if (stopFd >= 0 && p[1].revents != 0)
            return false;
        // Any revents, POLLERR and POLLHUP included, count as ready; the following recv or send
        // then reports the condition.
        if (p[0].revents != 0)
            return true;
    }
}

// Reads up to a line feed; false when none came within the deadline.
bool ReadLine(int fd, Clock::time_point deadline, std::string& line, int stopFd = -1)
{
    line.clear();
    char buf[512];
    while (line.find('\n') == std::string::npos) {
        // The size test runs before every wait, so a sender that never sends a line feed is cut
        // off after a little more than kMaxRequest bytes.
        if (line.size() > kMaxRequest || !Await(fd, POLLIN, deadline, stopFd))
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Zero (peer closed) or a hard error ends reading; what already arrived still counts if it
        // holds a line feed.
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    const size_t end = line.find('\n');
    if (end == std::string::npos)
        return false;
    // Drops the line feed and any bytes after it; a carriage return before it stays in the line.
    line.resize(end);
    return true;
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; this function watches
// no stop descriptor, so Stop can wait until the client deadline while a reply is being written.
bool WriteAll(int fd, const std::string& text, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (!Await(fd, POLLOUT, deadline))
            return false;
    }
    return true;
}

// Splits on any whitespace, so repeated blanks are ignored; a blank line yields no words, which
// ZarvControl answers with the usage error.
std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

} // namespace

// Every error return leaves the cloud unchanged; only a valid clear or fault command writes a list
// back.
std::string ZarvControl(CZarvCloud& cloud, const std::vector<std::string>& words)
{
    const std::string command = words.empty() ? std::string() : words[0];
    std::vector<ZarvFault> faults = cloud.Faults();
    if (command == "faults" && words.size() == 1)
        return "ok " + Describe(faults);

    ZarvExchange exchange = ZarvExchange::Any;
    // The exchange is checked before the other arguments, so "clear bogus" reports the unknown
    // exchange rather than the usage text.
    if ((command == "clear" || command == "fault") && words.size() >= 2 && !ExchangeByName(words[1], exchange))
        return "error: unknown exchange \"" + words[1] + "\"";

    if (command == "clear" && words.size() <= 2) {
        if (words.size() == 1) {
            faults.clear();
        } else {
            std::vector<ZarvFault> kept;
            // Filtering is by equality, so "clear any" removes only faults stored under the any
            // exchange, not every fault.
            for (const auto& f : faults)
                if (f.exchange != exchange)
                    kept.push_back(f);
            faults = kept;
        }
        cloud.SetFaults(faults);
        return "ok " + Describe(faults);
    }

    if (command == "fault" && words.size() >= 3) {
        ZarvFault fault;
        fault.exchange = exchange;
        if (!FaultByName(words[2], fault.kind))
            return "error: unknown fault \"" + words[2] + "\"";
        long long n = 0;
        switch (fault.kind) {
        case ZarvFault::Kind::Delay:
            // Exactly one value is required; the 0 to 3600000 ms range matches the scenario
            // reader's delayMs limits.
            if (words.size() != 4 || !WholeNumber(words[3], 0, 3600 * 1000, n))
                return "error: delay needs the milliseconds (0 to 3600000)";
            fault.delay = std::chrono::milliseconds(n);
            break;
        case ZarvFault::Kind::Rcode:
            // 1 to 15 fits the four-bit DNS response code field, with 0 refused.
            if (words.size() != 4 || !WholeNumber(words[3], 1, 15, n))
                return "error: rcode needs the code (1 to 15)";
            fault.rcode = static_cast<int>(n);
            break;
        case ZarvFault::Kind::Raw:
            // The remaining words are joined with single spaces, so runs of blanks in the request
            // are lost; with no fourth word raw stays empty.
            for (size_t i = 3; i < words.size(); ++i)
                fault.raw += (i > 3 ? " " : "") + words[i];
            break;
        default:
            if (words.size() != 3)
                return "error: the fault " + words[2] + " takes no value";
        }
        // One fault per exchange: the new one replaces what that exchange had.
        std::vector<ZarvFault> kept;
        for (const auto& f : faults)
            if (f.exchange != exchange)
                kept.push_back(f);
        // The new fault goes last, so Describe lists it after those kept.
        kept.push_back(fault);
        cloud.SetFaults(kept);
        return "ok " + Describe(kept);
    }
    return "error: expected \"fault <exchange> <fault> [value]\", \"clear [<exchange>]\" or \"faults\"";
}

// Start sets the descriptors and the thread, Stop releases them; the referenced cloud must outlive
// the server, since Loop calls into it until Stop joins.
class CZarvControlServer::Impl {
public:
    Impl(CZarvCloud& cloud, std::string path) : cloud_(cloud), path_(std::move(path)) {}

    // Does nothing while running; on a throw, the local Fd objects close what was made and the
    // members stay empty.
    void Start()
    {
        if (thread_.joinable())
            return;
        const sockaddr_un sa = SocketAddress(path_);
        // A socket left by an earlier run is replaced; any other file at the path is not.
        struct stat st {};
        // lstat examines the path itself, not a symlink target; for any other file type bind fails
        // and Start throws.
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(path_.c_str());
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // The socket is restricted to its owner by chmod before listen lets clients connect;
        // backlog is 8.
        if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
            ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd.Get(), 8) != 0)
            throw std::runtime_error("zarv-cloud: control socket " + path_ + ": " + std::strerror(errno));
        Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop)
            throw std::runtime_error(std::string("zarv-cloud: eventfd: ") + std::strerror(errno));
        listen_ = std::move(fd);
        stop_ = std::move(stop);
        // The thread starts only after both members are set, because Loop reads them.
        thread_ = std::thread([this] { Loop(); });
    }

    // The written count makes the eventfd readable for both Loop's poll and ReadLine's wait; a
    // second call returns at once since the thread is no longer joinable.
    void Stop()
    {
        if (!thread_.joinable())
            return;
        const uint64_t one = 1;
        (void)!::write(stop_.Get(), &one, sizeof one);
        thread_.join();
        listen_.Reset();
        stop_.Reset();
        ::unlink(path_.c_str());
    }

private:
    // The eventfd is never read, so once Stop writes it, every later poll returns at once and the
    // loop ends.
    void Loop()
    {
        for (;;) {
            pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents != 0)
                return;
            if (p[0].revents == 0)
                continue;
            // A failed accept, for example when the pending connection went away, just returns to
            // polling.
            Fd client(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client)
                continue;
            // One client at a time, each within its limit: control requests are rare and short.
            const auto deadline = Clock::now() + kClientLimit;
            std::string line;
            // A client that sends no whole line in time, or a pending stop, is dropped without a
            // reply.
            if (!ReadLine(client.Get(), deadline, line, stop_.Get()))
                continue;
            const std::string reply = ZarvControl(cloud_, Words(line));
            // rfind("ok", 0) tests for the prefix only.
            cloud_.Note("ctl", line, reply.rfind("ok", 0) == 0 ? "ok" : "error");
            WriteAll(client.Get(), reply + "\n", deadline);
        }
    }

    CZarvCloud& cloud_;
    const std::string path_;
    Fd listen_;
    Fd stop_; // eventfd, readable once Stop began
    std::thread thread_;
};

CZarvControlServer::CZarvControlServer(CZarvCloud& cloud, std::string path)
    : impl_(std::make_unique<Impl>(cloud, std::move(path)))
{
}

// Stopping here keeps the thread from outliving Impl.
CZarvControlServer::~CZarvControlServer()
{
    Stop();
}

void CZarvControlServer::Start()
{
    impl_->Start();
}

void CZarvControlServer::Stop()
{
    impl_->Stop();
}

// On failure reply holds an explanation and false is returned; on success it holds the server's
// line without its line feed.
bool SendZarvControl(const std::string& path, const std::vector<std::string>& words, std::chrono::milliseconds limit,
                     std::string& reply)
{
    const auto deadline = Clock::now() + limit;
    sockaddr_un sa{};
    try {
        sa = SocketAddress(path);
    } catch (const std::exception& e) {
        reply = e.what();
        return false;
    }
    // This socket is blocking, so connect succeeds or fails directly and the deadline is enforced
    // by the waits inside WriteAll and ReadLine.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        reply = "cannot reach " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (const auto& w : words)
        line += (line.empty() ? "" : " ") + w;
    // Checked after connecting; a word holding a line feed would end the request early on the
    // server.
    if (line.find('\n') != std::string::npos) {
        reply = "a control request is one line";
        return false;
    }
    // A failed write and a missing reply are both reported as no reply within the limit.
    if (!WriteAll(fd.Get(), line + "\n", deadline) || !ReadLine(fd.Get(), deadline, reply)) {
        reply = "no reply from " + path + " within " + std::to_string(limit.count()) + " ms";
        return false;
    }
    return true;
}

} // namespace zarv::testbed
