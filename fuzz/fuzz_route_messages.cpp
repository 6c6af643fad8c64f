// Feeds arbitrary datagrams to the rtnetlink route parsers (dump reply and notifications),
// including RTA_MULTIPATH next hops, and formats every gateway they accept.
#include "platform/linux/LinkMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zarv::platform;
    std::string problem;
    for (int asDump = 0; asDump < 2; ++asDump) {
        RouteTableMessages out;
        if (asDump ? ParseDumpDatagram(data, size, 1, out, problem) : ParseNotificationDatagram(data, size, out, problem)) {
            for (const RouteMessage& m : out.routes) {
                IsMainDefaultRoute(m.route);
                AddressText(m.route.destination);
                for (const NextHop& hop : m.route.nextHops)
                    if (!hop.gateway.empty() && AddressText(hop.gateway).empty())
                        __builtin_trap();
            }
        }
    }
    RouteRecord record;
    ParseRouteMessage(data, size, record, problem);
    return 0;
}
