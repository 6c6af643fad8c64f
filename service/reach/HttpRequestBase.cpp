/*
 * Drives one request through resolve, connect, write and read steps on the I/O thread, each step's
 * handler holding a shared pointer so the request lives until its last step returns. Start and
 * Cancel may come from other threads and touch only the mutex-guarded flags before posting work;
 * every later state change happens on the I/O thread, and Finish runs its body at most once.
 */
#include "service/reach/HttpRequestBase.h"

#include "common/config/Logging.h"
#include "platform/SinceBoot.h"
#include "service/reach/HttpErrors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <exception>

using boost::system::error_code;
using zarv::platform::SinceBootText;

namespace {

bool HasLineBreakOrNul(const std::string& s)
{
    // The explicit length 3 keeps the NUL inside the set; a literal without a length would stop at
    // it.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace

std::string BuildRequestText(const HttpRequestBase& request)
{
    // Example: method GET, path /a, version 1.1 gives "GET /a HTTP/1.1\r\n"; headers follow in map
    // key order.
    std::string text = request.method + " " + request.path + " HTTP/" + request.version + "\r\n";
    for (const auto& [name, value] : request.headers)
        text += name + ": " + value + "\r\n";
    // Host comes after every caller header, then the empty line that ends the head; nothing is
    // written after it.
    text += "Host: " + request.host + "\r\n\r\n";
    return text;
}

std::string UnsafeRequestField(const HttpRequestBase& r)
{
    // Checked in this order, so the name of the first offending field is what the log shows.
    const std::pair<const char*, const std::string*> fields[] = {
        {"host", &r.host}, {"service", &r.service}, {"path", &r.path}, {"method", &r.method}, {"version", &r.version}};
    for (const auto& [name, value] : fields)
        if (HasLineBreakOrNul(*value))
            return name;
    // Either a header's name or its value may hold the character; the result names the header key.
    for (const auto& [name, value] : r.headers)
        if (HasLineBreakOrNul(name) || HasLineBreakOrNul(value))
            return "header " + name;
    // Empty means no field holds such a character; Begin refuses the request on any non-empty
    // result.
    return std::string();
}

HttpRequestBase::HttpRequestBase(std::shared_ptr<boost::asio::io_context> context)
    : io(std::move(context)), resolver(*io)
{
}

HttpRequestBase::~HttpRequestBase() = default;

void HttpRequestBase::SetCallback(Callback cb)
{
    callback = std::move(cb);
}

bool HttpRequestBase::IsStopped()
{
    std::lock_guard<std::mutex> g(mutex);
    return stopped;
}

void HttpRequestBase::Start()
{
    {
        std::lock_guard<std::mutex> g(mutex);
        // Checked under the lock together with started_, so two racing Start calls cannot both
        // pass.
        if (!callback) {
            ZLOG(error) << "HTTP Request to: " << host << " refused: it has no completion callback";
            return;
        }
        if (started_) {
            ZLOG(error) << "HTTP Request to: " << host << " refused: it was started before";
            return;
        }
        // Set before started_ is seen: a Cancel from another thread may finish the request and
        // read it as soon as it sees started_.
        startTime_ = std::chrono::steady_clock::now();
        started_ = true;
    }
    ZLOG(debug) << "HTTP Request to: " << host << " start at: " << SinceBootText(startTime_);
    // The first step runs on the I/O thread; the posted handler keeps the request alive until
    // then.
    boost::asio::post(*io, [self = shared_from_this()] { self->Begin(); });
}

void HttpRequestBase::Cancel() noexcept
{
    try {
        {
            std::lock_guard<std::mutex> g(mutex);
            // Set before posting so a step completing on the I/O thread sees the cancel even
            // before OnCancel runs.
            stopped = true;
        }
        // Sockets and the resolver belong to the I/O thread; everything else happens there.
        if (auto self = weak_from_this().lock())
            boost::asio::post(*io, [self] { self->OnCancel(); });
    } catch (const std::exception& e) {
        ZLOG(error) << "HTTP Request to: " << host << " could not be cancelled: " << e.what();
    } catch (...) {
        ZLOG(error) << "HTTP Request to: " << host << " could not be cancelled";
    }
}

void HttpRequestBase::OnCancel()
{
    // Cancelling the resolver and closing the socket makes any pending step complete with an
    // error, which Ended then drops.
    resolver.cancel();
    CloseTransport();
    bool started;
    {
        std::lock_guard<std::mutex> g(mutex);
        // Read under the lock because Start sets it from the caller's thread.
        started = started_;
    }
    // Not started yet: Start finds `stopped` and finishes then.
    if (started)
        Finish(boost::asio::error::operation_aborted);
}

void HttpRequestBase::Begin()
{
    // A cancel posted after Start may have run first and finished the request already.
    if (finished_)
        return;
    // Cancel came before Start: here such a request gets its callback with operation_aborted.
    if (IsStopped())
        return Finish(boost::asio::error::operation_aborted);
    const std::string unsafe = UnsafeRequestField(*this);
    if (!unsafe.empty()) {
        ZLOG(warning) << "HTTP Request to: " << host << " refused: its " << unsafe
                      << " holds a line break or NUL character";
        return Finish(boost::asio::error::invalid_argument);
    }
    // The reader writes straight into response and checks the status line against version.
    reader_ = std::make_unique<HttpResponseReader>(version, response);
    // address_configured limits the results to address families the local machine has configured.
    resolver.async_resolve(host, service, boost::asio::ip::tcp::resolver::address_configured,
                           [self = shared_from_this()](const error_code& ec,
                                                       const boost::asio::ip::tcp::resolver::results_type& results) {
                               self->OnResolved(ec, results);
                           });
}

bool HttpRequestBase::Ended(const error_code& ec)
{
    if (finished_)
        return true; // a step that completed after a cancel: its result is dropped
    if (ec)
        Finish(ec);
    else if (IsStopped())
        Finish(boost::asio::error::operation_aborted);
    // True when the step's error or a cancel just finished the request, or it had finished before;
    // false lets the chain go on.
    return finished_;
}

void HttpRequestBase::OnResolved(const error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results)
{
    if (Ended(ec))
        return;
    Connect(results, [self = shared_from_this()](const error_code& e) { self->OnConnected(e); });
}

void HttpRequestBase::OnConnected(const error_code& ec)
{
    if (Ended(ec))
        return;
    // Stored in the request, not a local, because the asynchronous write reads the buffer after
    // this returns.
    SentText() = BuildRequestText(*this);
    Write(SentText(), [self = shared_from_this()](const error_code& e) { self->OnWritten(e); });
}

void HttpRequestBase::OnWritten(const error_code& ec)
{
    if (Ended(ec))
        return;
    ReadMore();
}

void HttpRequestBase::ReadMore()
{
    ReadSome(readBuffer_, sizeof readBuffer_,
             [self = shared_from_this()](const error_code& e, std::size_t n) { self->OnRead(e, n); });
}

void HttpRequestBase::OnRead(const error_code& ec, std::size_t n)
{
    if (finished_)
        return;
    // Bytes that arrive together with an error are parsed first, so the last chunk read before eof
    // is kept.
    if (n > 0 && !reader_->Feed(readBuffer_, n))
        return Finish(http_errors::response_parse_error);
    // Example: a parsed head and body bytes followed by eof finish with success; eof during the
    // status line or headers passes the eof error on.
    if (ec == boost::asio::error::eof) {
        // The end of the connection ends the body; before the head is complete it is an error.
        // Over TLS, a close without close-notify arrives as "stream truncated", not as eof.
        return Finish(reader_->InBody() ? error_code() : ec);
    }
    if (ec)
        return Finish(ec);
    // Checked before every further read, so a cancel ends the loop at the next chunk.
    if (IsStopped())
        return Finish(boost::asio::error::operation_aborted);
    ReadMore();
}

void HttpRequestBase::Finish(const error_code& ec)
{
    if (finished_)
        return;
    // Set before the callback, so a Cancel from inside it or a late step returns early.
    finished_ = true;
    CloseTransport();
    const auto finishTime = std::chrono::steady_clock::now();
    // Nanoseconds divided by 1e9: a request lasting 1.5 s logs Cost: 1.5.
    const double cost =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(finishTime - startTime_).count()) / 1e9;
    ZLOG(debug) << "HTTP Request Details: "
                << "to " << host << " Started at: " << SinceBootText(startTime_)
                << " Finished at: " << SinceBootText(finishTime) << " Cost: " << cost << " seconds";
    // Released before the call so that a callback holding the request does not keep it alive.
    Callback cb = std::move(callback);
    // Cleared explicitly because a moved-from std::function is valid but its state is unspecified.
    callback = nullptr;
    try {
        // Exceptions from the callback are logged here and never reach the I/O loop.
        cb(*this, response, ec);
    } catch (const std::exception& e) {
        ZLOG(error) << "HTTP Request to: " << host << " callback failed: " << e.what();
    } catch (...) {
        ZLOG(error) << "HTTP Request to: " << host << " callback failed with an unknown exception";
    }
}
