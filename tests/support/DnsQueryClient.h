#pragma once
// The product's direct DNS query, in the form the tests ask with. Only for addresses inside the
// test's own network namespace or on the loopback range.
#include <cstdint>
#include <string>

namespace zarv::test {

// Asks server:port for the A record of name. Returns the first address of the answer, or an
// empty string when there is none within the time.
std::string QueryA(const std::string& server, uint16_t port, const std::string& name, int timeoutMs);

} // namespace zarv::test
