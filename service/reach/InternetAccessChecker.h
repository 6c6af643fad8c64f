#pragma once
// The external connection check: a plain HTTP GET to the filtering service's fixed test address,
// whose reply must hold a marker text. Success means the Internet is reachable without a portal
// or proxy in the way. Check is safe from any thread; callbacks run on the HTTP client's thread.
#include "common/config/Settings.h"
#include "service/reach/HttpClient.h"

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>

// The filtering service's fixed connection-test address. A documentation address (TEST-NET-1):
// it is reachable only where the test network or the demo puts the stand-in cloud, so no check
// ever reaches a real third party.
inline constexpr const char* kConnectionTestAddress = "192.0.2.80";
inline constexpr const char* kConnectionTestMarker = "Connect_test_succeeded";

// What the connection probe needs of a checker.
class IInternetAccessChecker {
public:
    using Callback = std::function<void(bool succeeded, const boost::system::error_code& ec)>;
    using Cancel = std::function<void()>;
    virtual ~IInternetAccessChecker() = default;

    // Starts one check and returns at once; `callback` runs exactly once. The returned function
    // cancels this check (the callback then reports "operation aborted"); harmless afterwards.
    virtual Cancel Check(Callback callback) = 0;
};

class CInternetAccessChecker : public IInternetAccessChecker {
public:
    // Each check is cancelled after the settings' InternetProbeTimeout seconds and reports
    // "timed out": a test address that never answers must not pile up connections.
    CInternetAccessChecker(HttpClientPtr client, CSettingsPtr settings, std::string target = kConnectionTestAddress,
                           std::string service = "http");

    Cancel Check(Callback callback) override;

private:
    HttpClientPtr client;
    CSettingsPtr settings;
    std::string target;
    std::string service;
    std::string path = "/";
    std::string expected = kConnectionTestMarker;
};
