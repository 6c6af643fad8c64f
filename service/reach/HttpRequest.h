/*
 * Transport for plain HTTP: the base drives the exchange through these four overrides on one
 * socket.
 */
#pragma once
// A plain TCP request. Threads as HttpRequestBase.
#include "service/reach/HttpRequestBase.h"

class HttpRequest : public HttpRequestBase {
public:
    explicit HttpRequest(std::shared_ptr<boost::asio::io_context> context);

private:
    void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, StepHandler handler) override;
    void Write(const std::string& text, StepHandler handler) override;
    void ReadSome(char* buffer, std::size_t size, ReadHandler handler) override;
    void CloseTransport() noexcept override;

    // Opened by Connect on the base's io context; CloseTransport closes it.
    boost::asio::ip::tcp::socket socket;
};
