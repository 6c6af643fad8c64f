#pragma once
// A small asynchronous HTTP/1.1 client with one I/O thread. Every request created from it runs
// its steps and its callback on that thread. CreateRequest is safe from any thread. Destroying
// the client cancels every request still outstanding and waits for the I/O thread, so when the
// destructor returns every callback has returned. The client itself never times a request out;
// its users bound their requests with timers on Context().
#include "platform/RootStore.h"
#include "service/reach/HttpRequestBase.h"
#include "service/reach/TrustStore.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class HttpClient {
public:
    // `roots` are the trust anchors of TLS requests.
    explicit HttpClient(std::shared_ptr<zarv::platform::IRootStore> roots = zarv::platform::MachineRootStore());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // An HttpsRequest when `https`, else an HttpRequest, bound to this client's I/O thread.
    HttpRequestBasePtr CreateRequest(bool https);

    // The I/O context the requests run on, for the users' own timers.
    boost::asio::io_context& Context() { return *io; }

private:
    std::shared_ptr<CTrustStore> trust;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::mutex requestsMutex;                          // guards requests
    std::vector<std::weak_ptr<HttpRequestBase>> requests; // created ones, to cancel on destruction
};

using HttpClientPtr = std::shared_ptr<HttpClient>;
