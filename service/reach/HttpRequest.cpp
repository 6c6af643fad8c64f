/*
 * Implements the transport steps of HttpRequestBase over one plain TCP socket on the request's I/O
 * context, adapting each Asio completion to the base's step handlers.
 */
#include "service/reach/HttpRequest.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

HttpRequest::HttpRequest(std::shared_ptr<boost::asio::io_context> context)
    : HttpRequestBase(std::move(context)), socket(*io)
{
}

void HttpRequest::Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, StepHandler handler)
{
    // async_connect tries the resolved endpoints in order until one connects; only the error
    // reaches the base.
    boost::asio::async_connect(socket, endpoints,
                               [handler = std::move(handler)](const boost::system::error_code& ec,
                                                              const boost::asio::ip::tcp::endpoint&) { handler(ec); });
}

void HttpRequest::Write(const std::string& text, StepHandler handler)
{
    // async_write completes only when all of text is sent or an error occurs, so text must outlive
    // the call.
    boost::asio::async_write(socket, boost::asio::buffer(text),
                             [handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) {
                                 handler(ec);
                             });
}

void HttpRequest::ReadSome(char* buffer, std::size_t size, ReadHandler handler)
{
    socket.async_read_some(boost::asio::buffer(buffer, size), std::move(handler));
}

void HttpRequest::CloseTransport() noexcept
{
    boost::system::error_code ignored;
    socket.close(ignored);
}
