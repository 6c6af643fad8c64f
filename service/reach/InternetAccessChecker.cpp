/*
 * Check builds a plain request, starts a timer on the client's context and starts the request. The
 * timer cancels the request through a weak pointer and sets a shared flag first, so the completion
 * can report a timeout instead of a plain abort.
 */
#include "service/reach/InternetAccessChecker.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

CInternetAccessChecker::CInternetAccessChecker(HttpClientPtr c, CSettingsPtr s, std::string t, std::string svc)
    : client(std::move(c)), settings(std::move(s)), target(std::move(t)), service(std::move(svc))
{
}

IInternetAccessChecker::Cancel CInternetAccessChecker::Check(Callback callback)
{
    auto request = client->CreateRequest(false);
    request->host = target;
    request->service = service;
    request->path = path;
    // Asks the server to close the connection after its reply.
    request->headers = {{"Connection", "close"}};

    // Both the timer's handler and the request's callback run on the client's thread, so the
    // flag needs no lock.
    auto timer = std::make_shared<boost::asio::steady_timer>(client->Context());
    auto timedOut = std::make_shared<bool>(false);
    // Weak, so neither the timer nor the returned cancel function keeps a finished request alive.
    std::weak_ptr<HttpRequestBase> weak = request;

    request->SetCallback([callback = std::move(callback), expected = expected, timer, timedOut](
                             const HttpRequestBase&, const HttpResponse& response, const boost::system::error_code& ec) {
        // Cancelling the timer makes its pending wait end with an error, so it does nothing.
        timer->cancel();
        boost::system::error_code result = ec;
        // An abort after the timer fired becomes timed_out; an abort from the returned cancel
        // function stays operation_aborted.
        if (ec == boost::asio::error::operation_aborted && *timedOut)
            result = boost::asio::error::timed_out;
        // Success needs no error and the marker anywhere in the body.
        const bool succeeded = !result && response.BodyText().find(expected) != std::string::npos;
        callback(succeeded, result);
    });
    timer->expires_after(std::chrono::seconds(settings->GetInternetProbeTimeout()));
    timer->async_wait([weak, timedOut](const boost::system::error_code& ec) {
        // A nonzero code means the timer was cancelled because the request had already completed.
        if (ec)
            return;
        if (auto r = weak.lock()) {
            *timedOut = true;
            r->Cancel();
        }
    });
    request->Start();
    return [weak] {
        if (auto r = weak.lock())
            r->Cancel();
    };
}
