/*
 * Finds the caller's external IPv4 address in a fixed order: parse the server URL, resolve its
 * host to IPv4 addresses within `lookupLimit`, then send an A query for "-.-" to those addresses.
 * The first step that fails sets the error and skips the rest. The callback then receives either
 * an address or an error, after which the time taken is logged.
 */
#include "service/reach/IPAddressChecker.h"

#include "common/config/Logging.h"
#include "platform/NameLookup.h"
#include "platform/SinceBoot.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <exception>
#include <vector>

using zarv::platform::SinceBootText;

CIPAddressCheckerDns::CIPAddressCheckerDns(std::string url, std::shared_ptr<zarv::platform::IDnsQuery> d,
                                           std::chrono::milliseconds limit)
    : serverUrl(std::move(url)), dns(std::move(d)), lookupLimit(limit)
{
}

void CIPAddressCheckerDns::Check(Callback callback)
{
    const auto start = std::chrono::steady_clock::now();
    ZLOG(debug) << "DNS Request start at: " << SinceBootText(start);

    std::string address;
    std::string error;
    std::string host;
    std::string scheme;
    try {
        Poco::URI uri(serverUrl);
        host = uri.getHost();
        scheme = uri.getScheme();
    } catch (const Poco::Exception& e) {
        error = "Failed to parse OSN URL: " + e.displayText();
    }
    std::vector<std::string> servers;
    std::string lookupError;
    if (error.empty() && !zarv::platform::LookupIPv4(host, scheme, lookupLimit, servers, lookupError))
        error = "Failed to resolve OSN URL: " + lookupError;
    if (error.empty()) {
        // IPv4 servers only: the query cannot be sent to an IPv6 host address.
        const uint32_t status = dns->QueryA("-.-", servers, address);
        // Any nonzero status is a failure; the address is cleared so the callback never gets an
        // address together with an error.
        if (status != 0) {
            address.clear();
            error = "Failed to query the host record for -.- and the error is " + std::to_string(status);
        }
    }
    // An exception from the callback is logged and not rethrown, so Check itself does not throw
    // and the timing is still logged.
    try {
        callback(address, error);
    } catch (const std::exception& e) {
        ZLOG(error) << "External IP check callback failed: " << e.what();
    }
    const auto end = std::chrono::steady_clock::now();
    // Nanoseconds as seconds, e.g. 1,250,000,000 ns gives 1.25.
    const double cost =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
    ZLOG(debug) << "DNS Request Details:"
                << " Start at: " << SinceBootText(start) << " Finished at: " << SinceBootText(end) << " Cost: " << cost
                << " seconds";
}

IPAddressCheckerFactory DnsIPAddressCheckerFactory(std::shared_ptr<zarv::platform::IDnsQuery> dns,
                                                   std::chrono::milliseconds lookupLimit)
{
    // Each call makes a new checker for the URL it is given, sharing one `dns` and limit.
    return [dns, lookupLimit](const std::string& url) {
        return std::make_shared<CIPAddressCheckerDns>(url, dns, lookupLimit);
    };
}
