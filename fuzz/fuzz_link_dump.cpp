// Feeds arbitrary datagrams to the rtnetlink link-dump parser and derives identities from
// whatever links it accepts.
#include "platform/linux/LinkMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zarv::platform::LinkDumpChunk chunk;
    std::string problem;
    if (zarv::platform::ParseLinkDump(data, size, 1, chunk, problem)) {
        for (const auto& link : chunk.links) {
            zarv::platform::AdapterGuid(link, -1);
            zarv::platform::AdapterDescription(link, "");
        }
    }
    return 0;
}
