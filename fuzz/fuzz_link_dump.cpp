// Feeds arbitrary datagrams to the rtnetlink link parsers, as a dump reply and as change
// notifications, derives identities and types from whatever links they accept, and runs the
// notifications through the link tracker against the dump's table.
#include "platform/LinkTracker.h"
#include "platform/linux/LinkMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zarv::platform;
    LinkDumpChunk chunk;
    std::string problem;
    CLinkTracker tracker;
    if (ParseLinkDump(data, size, 1, chunk, problem)) {
        for (const auto& link : chunk.links) {
            AdapterGuid(link, -1);
            AdapterDescription(link, "");
            InterfaceType(link, link.index % 2 == 0);
        }
        tracker.Reset(chunk.links);
    }
    RouteTableMessages notified;
    ParseNotificationDatagram(data, size, notified, problem);
    for (const LinkMessage& m : notified.links)
        for (const LinkEvent& e : tracker.Apply(m))
            if (e.kind == LinkEventKind::Removal && tracker.Links().count(e.index) != 0)
                __builtin_trap(); // a removed link must be gone from the table
    tracker.Reset(chunk.links);
    return 0;
}
