/*
 * Runs one location-key exchange synchronously. Create checks the URL and keeps its host, scheme
 * and port. Retrieve builds the request, starts it on the client's thread and waits on a shared
 * Outcome until the completion fills it or the exchange limit passes. The completion turns the
 * reply into a record through LocationKeyFromReply. Cancel reaches the running request through
 * `running` under `cancelMutex`.
 */
#include "service/reach/LocationKeyObtain.h"

#include "common/config/Logging.h"
#include "common/config/Settings.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <vector>

namespace {

std::vector<std::string> SplitLines(const std::string& body)
{
    // Every "\n" ends a line: "a\nb" gives {"a","b"}, "a\n" gives {"a",""}, and an empty body
    // gives none. A CR stays on its line, so "k\r\n" yields the key "k\r".
    std::vector<std::string> lines;
    if (body.empty())
        return lines;
    size_t pos = 0;
    for (;;) {
        const size_t nl = body.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(body.substr(pos));
            return lines;
        }
        lines.push_back(body.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

// For the log: control bytes and backslashes written as \xNN, so a reply cannot forge records.
std::string Escaped(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        // For example, byte 0x0A is written as "\x0A" and a backslash as "\x5C".
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An empty result means the key is accepted. `key` must not be empty, because front and back are
// read; LocationKeyFromReply checks that before calling.
std::string KeyRefusal(const std::string& key)
{
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7F)
            return "it holds a control character";
    if (key.find('"') != std::string::npos)
        return "it holds a double quote";
    if (key.front() == ' ' || key.back() == ' ')
        return "it begins or ends with a blank";
    return std::string();
}

} // namespace

std::string VexalCommand(const std::string& locationKey, const std::string& ip)
{
    // Eight hex digits plus the terminator. With key "K" and an address value of 0x0A000001, the
    // result is 17; v="K0A000001".
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", IpToUint32(ip));
    return "17; v=\"" + locationKey + digits + "\"";
}

CLocationKey LocationKeyFromReply(const std::string& body, int statusCode, const std::string& server,
                                  std::string& refusal)
{
    // Cleared first so that a reason from an earlier call never survives an accepted key.
    refusal.clear();
    CLocationKey result;
    const std::vector<std::string> lines = SplitLines(body);
    if (!lines.empty())
        result.key = lines[0];
    result.statusCode = statusCode;
    result.server = server;
    // Only a nonempty key in a 200 or 202 reply is checked; for any other status the first line
    // stays in `key` unchecked and `detail` stays empty.
    if (!result.key.empty() && (statusCode == 200 || statusCode == 202)) {
        refusal = KeyRefusal(result.key);
        if (!refusal.empty()) {
            result.key.clear();
            return result;
        }
        // `detail` is the fifth line, index 4, and only when the reply has at least five lines.
        if (lines.size() >= 5)
            result.detail = lines[4];
    }
    return result;
}

std::shared_ptr<CLocationKeyObtain> CLocationKeyObtain::Create(HttpClientPtr client, const std::string& url,
                                                              std::chrono::milliseconds exchangeLimit)
{
    try {
        Poco::URI uri(url);
        // Scheme checks ignore case. The port is taken from the URI, which gives the scheme's
        // default when the URL names none.
        const bool https = boost::iequals(uri.getScheme(), "https");
        if (uri.getHost().empty() || (!https && !boost::iequals(uri.getScheme(), "http"))) {
            ZLOG(warning) << "Location server URL names no host or an unknown scheme: " << url;
            return nullptr;
        }
        return std::make_shared<CLocationKeyObtain>(std::move(client), uri.getHost(), uri.getScheme(),
                                                    std::to_string(uri.getPort()), exchangeLimit);
    } catch (const Poco::Exception& e) {
        ZLOG(info) << e.displayText();
        return nullptr;
    }
}

CLocationKeyObtain::CLocationKeyObtain(HttpClientPtr c, std::string h, std::string sc, std::string sv,
                                       std::chrono::milliseconds limit)
    : client(std::move(c)), host(std::move(h)), scheme(std::move(sc)), service(std::move(sv)), exchangeLimit(limit)
{
}

void CLocationKeyObtain::Cancel()
{
    HttpRequestBasePtr request;
    {
        std::lock_guard<std::mutex> g(cancelMutex);
        cancelled = true;
        request = running;
    }
    if (request)
        request->Cancel();
}

CLocationKeyPtr CLocationKeyObtain::Retrieve(const std::string& ip, const std::string& locationKey)
{
    // Held until Retrieve returns, so a second caller waits for the whole running exchange.
    std::unique_lock<std::mutex> exchange(mutex);
    ZLOG(info) << "Retrieve location with IP: " << ip << " location key: " << locationKey;

    auto request = client->CreateRequest(boost::iequals(scheme, "https"));
    request->host = host;
    request->service = service;
    request->path = path;
    request->headers = {
        {"Accept", "application/vexal"},
        {"Cache-Control", "no-store"},
        {"Connection", "keep-alive"},
        {"Pragma", "no-cache"},
        {"Proxy-Connection", "keep-alive"},
        {"User-Agent", "pec"},
        {"X-Vexal-Cmd", VexalCommand(locationKey, ip)},
    };

    // Shared with the completion, which may come after this call gave up waiting.
    struct Outcome {
        std::mutex mutex; // guards the rest
        bool done = false;
        bool timedOut = false;
        std::condition_variable condition;
        CLocationKeyPtr result = std::make_shared<CLocationKey>();
    };
    auto outcome = std::make_shared<Outcome>();
    request->SetCallback([outcome](const HttpRequestBase& req, const HttpResponse& response,
                                         const boost::system::error_code& ec) {
        auto result = std::make_shared<CLocationKey>();
        bool timedOut;
        {
            std::lock_guard<std::mutex> g(outcome->mutex);
            timedOut = outcome->timedOut;
        }
        // An abort not caused by the time limit comes from Cancel; the result stays the empty
        // record.
        if (ec == boost::asio::error::operation_aborted && !timedOut) {
            ZLOG(debug) << "Location Key Request has been canceled.";
        } else if (ec || timedOut) {
            const boost::system::error_code reported = timedOut ? boost::asio::error::timed_out : ec;
            ZLOG(warning) << "Location Key Request failed!"
                          << " Error code = " << reported.value() << ". Error message = " << reported.message();
        } else {
            // A status that does not fit an int becomes 0, the status of "no usable reply".
            const int status = response.statusCode > INT_MAX ? 0 : static_cast<int>(response.statusCode);
            std::string refusal;
            *result = LocationKeyFromReply(response.BodyText(), status, req.host, refusal);
            if (!refusal.empty()) {
                const std::string body = response.BodyText();
                ZLOG(warning) << "Location Key Request returned a key that cannot be used, " << refusal << ": "
                              << Escaped(body.substr(0, body.find('\n')));
            }
        }
        // Published under the lock so the waiter sees `done` and the result together.
        std::lock_guard<std::mutex> g(outcome->mutex);
        outcome->result = result;
        outcome->done = true;
        outcome->condition.notify_all();
    });

    {
        // Checked after the callback is set and before Start; once cancelled, the request is never
        // started. Storing `running` lets Cancel from another thread reach this request.
        std::lock_guard<std::mutex> g(cancelMutex);
        if (cancelled)
            return std::make_shared<CLocationKey>();
        running = request;
    }
    request->Start();

    std::unique_lock<std::mutex> wait(outcome->mutex);
    // `timedOut` is set before cancelling so that the completion reports timed_out. The lock is
    // released during Cancel because the completion takes `outcome->mutex`.
    if (!outcome->condition.wait_for(wait, exchangeLimit, [&] { return outcome->done; })) {
        outcome->timedOut = true;
        wait.unlock();
        request->Cancel();
        wait.lock();
        // Cancel completes the request at once on the client's thread; the bound only guards
        // against that thread being stuck elsewhere.
        outcome->condition.wait_for(wait, exchangeLimit, [&] { return outcome->done; });
    }
    // If the completion still has not come, the empty record is returned; a late completion writes
    // into the Outcome that its own shared_ptr keeps alive.
    CLocationKeyPtr result = outcome->done ? outcome->result : std::make_shared<CLocationKey>();
    wait.unlock();
    {
        std::lock_guard<std::mutex> g(cancelMutex);
        // Cleared so that a later Cancel does not touch a finished request; `cancelled` stays set.
        running.reset();
    }
    return result;
}
