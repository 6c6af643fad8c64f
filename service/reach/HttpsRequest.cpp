/*
 * TLS transport for HttpRequestBase. Connect first runs Prepare, which loads the trust store and
 * sets peer and host-name verification, and then makes the TCP connection and the TLS handshake.
 * Write and ReadSome go through the TLS stream. CloseTransport closes only the socket beneath it.
 */
#include "service/reach/HttpsRequest.h"

#include "common/config/Logging.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

using boost::system::error_code;

HttpsRequest::HttpsRequest(std::shared_ptr<boost::asio::io_context> ctx, std::shared_ptr<CTrustStore> t)
    : HttpRequestBase(std::move(ctx)),
      trust(std::move(t)),
      context(boost::asio::ssl::context::tls_client),
      stream(*io, context)
{
}

error_code HttpsRequest::Prepare()
{
    // Read on every request, so a root added or removed takes effect at the next exchange.
    X509_STORE* store = trust->Acquire();
    // A null store means no trust roots to verify against, so the exchange ends here as no_memory.
    if (store == nullptr)
        return boost::asio::error::no_memory;
    SSL_CTX_set_cert_store(context.native_handle(), store);

    error_code ec;
    // Host-name verification is set only if verify_peer was accepted; either error ends Prepare.
    stream.set_verify_mode(boost::asio::ssl::verify_peer, ec);
    if (!ec)
        stream.set_verify_callback(boost::asio::ssl::host_name_verification(host), ec);
    if (ec)
        return ec;
    // Server name indication carries names only, never an address literal.
    error_code notAddress;
    boost::asio::ip::make_address(host, notAddress);
    if (notAddress && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
        // Takes the first queued OpenSSL error and clears the queue so a later TLS call does not
        // pick it up; an empty queue is reported as invalid_argument.
        const unsigned long err = ERR_get_error();
        ERR_clear_error();
        if (err != 0)
            return error_code(static_cast<int>(err), boost::asio::error::get_ssl_category());
        return boost::asio::error::invalid_argument;
    }
    return error_code();
}

void HttpsRequest::Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, StepHandler handler)
{
    const error_code ec = Prepare();
    if (ec) {
        // Posted so the handler never runs inside Connect's own call stack, the same as on the
        // asynchronous path.
        boost::asio::post(*io, [handler = std::move(handler), ec] { handler(ec); });
        return;
    }
    // `handler` holds the request, so `this` outlives both steps.
    boost::asio::async_connect(
        stream.lowest_layer(), endpoints,
        [this, handler = std::move(handler)](const error_code& e, const boost::asio::ip::tcp::endpoint&) mutable {
            // A stop that comes while connecting is reported as operation_aborted even if the
            // connect itself succeeded, and no handshake is started.
            if (e || IsStopped()) {
                handler(e ? e : error_code(boost::asio::error::operation_aborted));
                return;
            }
            stream.async_handshake(boost::asio::ssl::stream_base::client, std::move(handler));
        });
}

void HttpsRequest::Write(const std::string& text, StepHandler handler)
{
    // The buffer refers to `text` without copying it, so `text` must stay alive until the handler
    // runs; the byte count is dropped.
    boost::asio::async_write(stream, boost::asio::buffer(text),
                             [handler = std::move(handler)](const error_code& ec, std::size_t) { handler(ec); });
}

void HttpsRequest::ReadSome(char* buffer, std::size_t size, ReadHandler handler)
{
    // May complete with fewer bytes than `size`; the handler receives the count.
    stream.async_read_some(boost::asio::buffer(buffer, size), std::move(handler));
}

void HttpsRequest::CloseTransport() noexcept
{
    error_code ignored;
    // Closes the TCP socket without a TLS shutdown; pending operations on it complete with
    // operation_aborted.
    stream.lowest_layer().close(ignored);
}
