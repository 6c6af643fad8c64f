/*
 * Builds a JSON-RPC registration request by hand, posts it through an IRegistrationExchange and
 * reads the reply into a RegistrationResult. RegisterUser ties the steps together: a fresh request
 * id and date, the body, the POST, then the reply reading. An exchange that throws counts as an
 * empty reply. The libcurl exchange sends only over HTTPS and can take its trust anchors from a
 * CTrustStore when TLS is set up. It caps the reply size and aborts once stop turns true. Reply
 * reading looks for fixed error texts first, then parses with JsonCpp and takes id and name from
 * the first member of "result".
 */
#include "service/provision/RegisterUser.h"

#include "service/reach/TrustStore.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <curl/curl.h>
#include <json/json.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>

namespace {

std::string RequestId()
{
    std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    // The random UUID text, in upper case.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return id;
}

// "Www Mmm dd hh:mm:ss yyyy" in English whatever the locale.
std::string DateText()
{
    // Fixed name tables keep the text in English whatever the locale, and "%2d" pads the day with
    // a space so a four-digit year still gives 24 characters.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", days[tm.tm_wday % 7], months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return text;
}

// Member text: strings as they are, integers in decimal; any other type is missing.
std::string MemberText(const Json::Value& object, const char* name)
{
    // An integer id 42 gives "42"; a double, a bool or null gives empty text.
    const Json::Value* v = object.find(name, name + std::char_traits<char>::length(name));
    if (v == nullptr)
        return std::string();
    if (v->isString())
        return v->asString();
    if (v->isInt64())
        return std::to_string(v->asInt64());
    if (v->isUInt64())
        return std::to_string(v->asUInt64());
    return std::string();
}

// State the callbacks share through their user pointer: the gathered reply, the overflow flag, the
// stop flag and the trust store.
struct Transfer {
    std::string reply;
    bool tooLarge = false;
    const std::atomic<bool>* stop = nullptr;
    CTrustStore* trust = nullptr;
};

size_t OnData(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Each chunk up to its first zero byte.
    const size_t keep = std::find(data, data + n, '\0') - data;
    // The limit counts only kept bytes. Returning 0 instead of n makes curl end the transfer with
    // a write error.
    if (t->reply.size() + keep > CCurlRegistrationExchange::kReplyLimit) {
        t->tooLarge = true;
        return 0;
    }
    t->reply.append(data, keep);
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes curl abort the transfer.
    return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

CURLcode OnSslContext(CURL*, void* sslContext, void* user)
{
    X509_STORE* store = static_cast<Transfer*>(user)->trust->Acquire();
    // Without a store, TLS setup fails instead of going on with other anchors.
    if (store == nullptr)
        return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

void GlobalInit()
{
    static std::once_flag once;
    // curl_global_init must run once before other curl calls and is not thread-safe itself, hence
    // call_once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::string JsonEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04X", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string RegistrationBody(const std::string& key, const std::string& requestId, const std::string& upn,
                             const std::string& userName)
{
    // Written by hand: the member order is part of the request, and JsonCpp's writer sorts.
    return std::string("{\"jsonrpc\":\"2.0\",\"method\":\"") + kRegistrationMethod + "\",\"params\":[\"" +
           JsonEscape(key) + "\"," + "null" + "," + "false" + ",{\"" + JsonEscape(requestId) +
           "\":{\"upn\":\"" + JsonEscape(upn) + "\",\"dn\":\"" + JsonEscape(userName) + "\"}}],\"id\":1}";
}

RegistrationRequest RegistrationRequestFor(const std::string& server, unsigned port, const std::string& body,
                                           const std::string& date)
{
    RegistrationRequest r;
    // Port 0 selects the built-in default port.
    r.url = "https://" + server + ":" + std::to_string(port != 0 ? port : 7771) + "/api/zarv";
    r.body = body;
    // Host carries no port. Content-Length counts the body's bytes, the same size Post hands to
    // curl.
    r.headers = {"Host:" + server,
                 "User-Agent:brk_rpc_api",
                 "Content-Type:application/json-rpc",
                 "Cache-Control:no-store, no-cache",
                 "Pragma:no-cache",
                 "Date:" + date,
                 "Accept:application/json-rpc",
                 "Connection:keep-alive",
                 "Content-Length:" + std::to_string(body.size())};
    return r;
}

RegistrationResult RegistrationResultFromReply(const std::string& reply)
{
    RegistrationResult r;
    r.method = kRegistrationMethod;
    // These substring tests run on the raw reply text before any parsing, in this order, so
    // "result":false wins over an "error" member.
    if (reply.find("\"result\":false") != std::string::npos) {
        r.errorDetails = "Failed to Authenticate";
        return r;
    }
    if (reply.find("\"result\":null") != std::string::npos) {
        r.errorDetails = "Null Response";
        return r;
    }
    if (reply.find("\"error\":") != std::string::npos || reply.find("\"result\":\"SQLSTATE[") != std::string::npos) {
        r.errorDetails = reply;
        return r;
    }
    // An empty reply also covers a failed transfer and an exchange that threw.
    if (reply.empty()) {
        r.errorDetails = "Empty Response: Internal Server Error";
        return r;
    }
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        // stackLimit bounds the nesting depth the reader accepts.
        builder["stackLimit"] = 64;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors)) {
            r.errorDetails = errors;
            return r;
        }
        // ok is true once the reply parses, even when id and name end up empty.
        r.ok = true;
        if (!root.isObject())
            return r;
        // Member lookup by pointer range: the key's bytes, without its NUL.
        static constexpr char kResultKey[] = "result";
        const Json::Value* result = root.find(kResultKey, kResultKey + sizeof kResultKey - 1);
        if (result == nullptr || !result->isObject() || result->empty())
            return r;
        // Objects are iterated in JsonCpp's key order, so "first" means the smallest key.
        const Json::Value& first = *result->begin();
        if (!first.isObject())
            return r;
        r.id = MemberText(first, "id");
        static constexpr char kNameKey[] = "name";
        const Json::Value* name = first.find(kNameKey, kNameKey + sizeof kNameKey - 1);
        if (name != nullptr && name->isString())
            r.name = name->asString();
    } catch (const std::exception& e) {
        // The reset keeps a half-filled result from carrying ok.
        r = RegistrationResult();
        r.method = kRegistrationMethod;
        r.errorDetails = e.what();
    }
    return r;
}

RegistrationResult RegisterUser(const std::string& server, unsigned port, const std::string& key,
                                const std::string& upn, const std::string& userName, bool verify,
                                IRegistrationExchange& exchange, const std::atomic<bool>& stop)
{
    RegistrationRequest request =
        RegistrationRequestFor(server, port, RegistrationBody(key, RequestId(), upn, userName), DateText());
    request.verify = verify;
    std::string reply;
    try {
        reply = exchange.Post(request, stop);
    } catch (const std::exception&) {
        // The empty reply is read below as "Empty Response".
        reply.clear();
    }
    return RegistrationResultFromReply(reply);
}

CCurlRegistrationExchange::CCurlRegistrationExchange(std::shared_ptr<CTrustStore> trust) : trust_(std::move(trust))
{
    GlobalInit();
}

std::string CCurlRegistrationExchange::Post(const RegistrationRequest& request, const std::atomic<bool>& stop)
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return std::string();
    Transfer t;
    t.stop = &stop;
    t.trust = trust_.get();
    curl_slist* headers = nullptr;
    for (const std::string& h : request.headers)
        headers = curl_slist_append(headers, h.c_str());
    // Our own Content-Length is sent; no 100-continue round trip.
    headers = curl_slist_append(headers, "Expect:");

    // NOSIGNAL keeps curl from using signals for its timeouts, which matters when other threads
    // run.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Only https is allowed, so the URL cannot switch to another scheme.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl reads the body in place from request.body, which outlives curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.verify ? 1L : 0L);
    // With verify false, both the peer certificate and host name checks are off.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verify ? 2L : 0L);
    if (trust_) {
        // Clearing the default CA file and path leaves only the store's anchors.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Called at least once a second, also while nothing arrives: a stop ends the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(curl);
    std::cout << curl_easy_strerror(rc) << '\n';
    // Freed only after perform, since curl uses the list during the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // A failed or oversized transfer leaves no reply; a half-received one is not read.
    if (rc != CURLE_OK || t.tooLarge)
        return std::string();
    return std::move(t.reply);
}
