#pragma once
// Host name to IPv4 addresses through the system resolver, with a time limit of the caller's:
// a lookup the resolver does not finish in time is abandoned (it completes and is released in
// the background). Safe from any thread; blocks the calling thread for at most the limit.
#include <chrono>
#include <string>
#include <vector>

namespace zarv::platform {

// Resolves `host` with `service` for a TCP stream, IPv4 only, on machines with an IPv4
// address configured. True with the dotted addresses in resolver order (possibly none);
// false with the reason in `error` ("timed out" after `limit`).
bool LookupIPv4(const std::string& host, const std::string& service, std::chrono::milliseconds limit,
                std::vector<std::string>& addresses, std::string& error);

} // namespace zarv::platform
