#pragma once
// A TLS request: the trust store is the machine's "ROOT" store, read when the request connects;
// the server's certificate must chain to it and name `host` (an address literal is matched
// against the certificate's IP entries). Threads as HttpRequestBase.
#include "service/reach/HttpRequestBase.h"
#include "service/reach/TrustStore.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

class HttpsRequest : public HttpRequestBase {
public:
    HttpsRequest(std::shared_ptr<boost::asio::io_context> context, std::shared_ptr<CTrustStore> trust);

private:
    void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, StepHandler handler) override;
    void Write(const std::string& text, StepHandler handler) override;
    void ReadSome(char* buffer, std::size_t size, ReadHandler handler) override;
    void CloseTransport() noexcept override;
    std::string& SentText() override { return tlsRequestText; }

    // Fills the context's trust store and prepares the stream; an error leaves nothing to connect.
    boost::system::error_code Prepare();

    std::shared_ptr<CTrustStore> trust;
    std::string tlsRequestText;
    boost::asio::ssl::context context;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};
