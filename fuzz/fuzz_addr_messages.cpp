// Feeds arbitrary datagrams to the rtnetlink address parsers (dump reply and notifications)
// and formats every address they accept.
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
            for (const AddressMessage& m : out.addresses) {
                const std::string text = AddressText(m.address.address);
                AddressText(m.address.peer);
                // An address is kept only at its family's length, so it always has a text.
                if (!m.address.address.empty() && text.empty())
                    __builtin_trap();
            }
        }
    }
    AddressRecord record;
    ParseAddressMessage(data, size, record, problem);
    return 0;
}
