#include "service/reach/HttpClient.h"

#include "common/config/Logging.h"
#include "service/reach/HttpRequest.h"
#include "service/reach/HttpsRequest.h"

#include <algorithm>
#include <exception>

namespace {

void RunIo(const std::shared_ptr<boost::asio::io_context>& io)
{
    // Callbacks catch their own exceptions; anything else that escapes a handler is logged and
    // the thread goes on with the next one.
    for (;;) {
        try {
            io->run();
            return;
        } catch (const std::exception& e) {
            ZLOG(error) << "HTTP client I/O thread: " << e.what();
        } catch (...) {
            ZLOG(error) << "HTTP client I/O thread: unknown exception";
        }
    }
}

} // namespace

HttpClient::HttpClient(std::shared_ptr<zarv::platform::IRootStore> r)
    : trust(std::make_shared<CTrustStore>(std::move(r))),
      io(std::make_shared<boost::asio::io_context>(1)),
      work(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io->get_executor()))
{
    thread = std::thread([io = io] { RunIo(io); });
}

HttpClient::~HttpClient()
{
    std::vector<std::weak_ptr<HttpRequestBase>> outstanding;
    {
        std::lock_guard<std::mutex> g(requestsMutex);
        outstanding.swap(requests);
    }
    for (const auto& weak : outstanding)
        if (auto request = weak.lock())
            request->Cancel();
    work.reset();
    if (thread.get_id() == std::this_thread::get_id()) {
        // The last owner let go inside a callback: the thread cannot wait for itself. It ends on
        // its own once the cancelled requests have completed; the context lives as long as it.
        ZLOG(warning) << "HTTP client destroyed on its own I/O thread";
        thread.detach();
        return;
    }
    if (thread.joinable())
        thread.join();
}

HttpRequestBasePtr HttpClient::CreateRequest(bool https)
{
    HttpRequestBasePtr request;
    if (https)
        request = std::make_shared<HttpsRequest>(io, trust);
    else
        request = std::make_shared<HttpRequest>(io);
    std::lock_guard<std::mutex> g(requestsMutex);
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [](const std::weak_ptr<HttpRequestBase>& w) { return w.expired(); }),
                   requests.end());
    requests.push_back(request);
    return request;
}
