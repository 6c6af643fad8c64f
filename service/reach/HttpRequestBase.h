#pragma once
// One HTTP/1.1 exchange made by an HttpClient: resolve, connect (TLS: handshake and verify),
// write the request, read the status line, the headers and the body up to the end of the
// connection. Held through a shared pointer; each pending step keeps the request alive.
//
// The caller sets the public fields, SetCallback, then Start, all from one thread and before
// Start. Every step and the callback run on the client's I/O thread; the callback runs exactly
// once per started request, also when the request was cancelled before it started. Cancel is
// safe from any thread and never throws.
#include "service/reach/HttpResponse.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class HttpRequestBase : public std::enable_shared_from_this<HttpRequestBase> {
public:
    using Callback =
        std::function<void(const HttpRequestBase&, const HttpResponse&, const boost::system::error_code&)>;

    virtual ~HttpRequestBase();
    HttpRequestBase(const HttpRequestBase&) = delete;
    HttpRequestBase& operator=(const HttpRequestBase&) = delete;

    // Begins the exchange and returns at once. Refused (logged, no callback) without a
    // callback or when the request was started before.
    virtual void Start();
    // Ends the exchange with "operation aborted" at once; a step still pending is dropped when it
    // completes. Before Start: Start then finishes at once with "operation aborted".
    virtual void Cancel() noexcept;

    void SetCallback(Callback cb);

protected:
    // Keeps the I/O context alive as long as the request's sockets and resolver.
    std::shared_ptr<boost::asio::io_context> io;

public:
    Callback callback;
    std::string host;
    std::string service = "http";
    std::string path;
    std::string method = "GET";
    std::string version = "1.1";
    std::map<std::string, std::string> headers;
    std::string requestText;
    boost::asio::ip::tcp::resolver resolver;
    HttpResponse response;
    bool stopped = false;
    std::mutex mutex; // guards stopped and started_

protected:
    explicit HttpRequestBase(std::shared_ptr<boost::asio::io_context> context);

    using StepHandler = std::function<void(const boost::system::error_code&)>;
    using ReadHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    // The transport, on the I/O thread. Connect includes the TLS handshake; its handler is
    // called once. CloseTransport releases the socket and never throws.
    virtual void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, StepHandler handler) = 0;
    virtual void Write(const std::string& text, StepHandler handler) = 0;
    virtual void ReadSome(char* buffer, std::size_t size, ReadHandler handler) = 0;
    virtual void CloseTransport() noexcept = 0;
    // The request as sent; the TLS request keeps its own copy.
    virtual std::string& SentText() { return requestText; }

    // Ends the exchange once: logs it, closes the transport and calls the callback.
    void Finish(const boost::system::error_code& ec);
    bool Finished() const { return finished_; }
    // Whether Cancel was called; taken under `mutex`.
    bool IsStopped();

private:
    void Begin();
    // Whether the request has ended: before, or now with the step's error or a cancel.
    bool Ended(const boost::system::error_code& ec);
    void OnResolved(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void OnConnected(const boost::system::error_code& ec);
    void OnWritten(const boost::system::error_code& ec);
    void ReadMore();
    void OnRead(const boost::system::error_code& ec, std::size_t n);
    void OnCancel();

    bool started_ = false;  // guarded by mutex
    bool finished_ = false; // I/O thread only
    std::chrono::steady_clock::time_point startTime_;
    std::unique_ptr<HttpResponseReader> reader_;
    char readBuffer_[16 * 1024];
};

using HttpRequestBasePtr = std::shared_ptr<HttpRequestBase>;

// The request text: request line, headers in key order, "Host", empty line. Pure.
std::string BuildRequestText(const HttpRequestBase& request);

// The first request field holding CR, LF or NUL, which would let one field forge others on
// the wire; empty when every field is clean. Pure.
std::string UnsafeRequestField(const HttpRequestBase& request);
