#pragma once
// Turns link messages into adapter events (arrival, removal, media connect and disconnect) by
// comparing each with the last known table of links. Pure: it only remembers what it was told.
// One object is used by one thread at a time.
#include "platform/NetworkRecords.h"

#include <map>
#include <string>
#include <vector>

namespace zarv::platform {

enum class LinkEventKind { Arrival, Removal, MediaConnect, MediaDisconnect };

struct LinkEvent {
    LinkEventKind kind = LinkEventKind::Arrival;
    int index = 0;
    std::string name;      // the link's name as last known
    bool connected = false; // the link's state after the event (IsConnected)
};

class CLinkTracker {
public:
    // Takes a complete table (a fresh dump, at start or after notifications were lost) and
    // returns how it differs from the table known so far: removals, then arrivals, then media
    // connects and disconnects, each in index order. The table starts empty, so a caller that
    // starts from a dump ignores what its first Reset returns.
    std::vector<LinkEvent> Reset(const std::vector<LinkRecord>& links);

    // One notification. A new index is an arrival; a removal of a known index is a removal; a
    // known link whose connected state changed is a media connect or disconnect. Renames,
    // statistics and other updates only refresh the table. Bridge-port messages (they are
    // about a link's place in a bridge, not the link) and removals of unknown links give nothing.
    std::vector<LinkEvent> Apply(const LinkMessage& message);

    const std::map<int, LinkRecord>& Links() const { return links_; }

private:
    std::map<int, LinkRecord> links_; // by index
};

} // namespace zarv::platform
