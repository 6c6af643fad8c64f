#pragma once
// The external IP check: a DNS query for "-.-" sent straight to the filtering service's own DNS
// servers, which answer with the address the query came from. A check runs to completion on the
// calling thread and calls its callback once before returning; one checker serves one check.
#include "platform/DnsQuery.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class CIPAddressChecker {
public:
    // The external address (empty on failure) and the reason of a failure (empty on success).
    using Callback = std::function<void(const std::string& address, const std::string& error)>;
    virtual void Check(Callback callback) = 0;
    virtual ~CIPAddressChecker() = default;
};

class CIPAddressCheckerDns : public CIPAddressChecker {
public:
    // `lookupLimit` bounds the name lookup of the server's host; the query is bounded by `dns`.
    CIPAddressCheckerDns(std::string serverUrl, std::shared_ptr<zarv::platform::IDnsQuery> dns,
                         std::chrono::milliseconds lookupLimit = std::chrono::seconds(5));
    void Check(Callback callback) override;
    ~CIPAddressCheckerDns() override = default;

private:
    std::string serverUrl;
    std::shared_ptr<zarv::platform::IDnsQuery> dns;
    std::chrono::milliseconds lookupLimit;
};

// How the external IP probe makes the checker for one check, given the OSNServerUrl of the moment.
using IPAddressCheckerFactory = std::function<std::shared_ptr<CIPAddressChecker>(const std::string& serverUrl)>;

// Makes CIPAddressCheckerDns checkers that ask through `dns`.
IPAddressCheckerFactory DnsIPAddressCheckerFactory(std::shared_ptr<zarv::platform::IDnsQuery> dns,
                                                   std::chrono::milliseconds lookupLimit = std::chrono::seconds(5));
