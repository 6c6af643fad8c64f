#pragma once
// One location-key exchange with the filtering service: GET "/" with the configured key and the
// external address in "X-Vexal-Cmd", made synchronously. Retrieve runs on the caller's thread
// (the location key worker) and waits for the HTTP client's thread; Cancel is safe from any
// thread.
#include "common/net/LocationKey.h"
#include "service/reach/HttpClient.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

class CLocationKeyObtain {
public:
    // From the OSNServerUrl setting. Null, with the reason logged, when the URL cannot be parsed
    // or names no host or a scheme other than http and https: no exchange can be made with it.
    static std::shared_ptr<CLocationKeyObtain> Create(HttpClientPtr client, const std::string& url,
                                                      std::chrono::milliseconds exchangeLimit);

    // Blocks until the exchange has completed, at most about the exchange limit: an exchange
    // still running then is cancelled as a transport failure. Always returns a record; its
    // status is 0 when there was no usable reply.
    CLocationKeyPtr Retrieve(const std::string& ip, const std::string& locationKey);

    // Ends a running exchange at once (the result is then the empty record) and refuses later ones.
    void Cancel();

    CLocationKeyObtain(HttpClientPtr client, std::string host, std::string scheme, std::string service,
                       std::chrono::milliseconds exchangeLimit);

private:
    std::mutex mutex; // one exchange at a time
    HttpClientPtr client;
    std::string host;
    std::string scheme;
    std::string service;
    std::string path = "/";
    std::chrono::milliseconds exchangeLimit;
    std::mutex cancelMutex; // guards cancelled and running
    bool cancelled = false;
    HttpRequestBasePtr running;
};

using CLocationKeyObtainPtr = std::shared_ptr<CLocationKeyObtain>;

// The "X-Vexal-Cmd" value: 17; v="<location key><IP as 8 upper-case hex digits>". Pure.
std::string VexalCommand(const std::string& locationKey, const std::string& ip);

// A reply body and status as a location key record: key = the first line (split at "\n"), detail
// = the fifth line of a usable reply. A first line of a 200/202 reply that cannot be stored in
// config.ini and sent back in the next request (control characters, CR included, a double
// quote, outer blanks) is not taken: the key stays empty and `refusal` says why. Pure.
CLocationKey LocationKeyFromReply(const std::string& body, int statusCode, const std::string& server,
                                  std::string& refusal);
