/*
 * Keeps a table of links by interface index and turns link changes into events. Reset rebuilds the
 * table from a full link list and reports how it differs from the old one, while Apply folds in
 * one notification at a time; messages of the bridge family are ignored by both.
 */
#include "platform/LinkTracker.h"

#include <algorithm>

namespace zarv::platform {

namespace {

// A bridge port's own messages (family AF_BRIDGE) describe its place in the bridge.
constexpr unsigned kFamilyBridge = 7;

LinkEvent Event(LinkEventKind kind, const LinkRecord& link)
{
    return {kind, link.index, link.name, IsConnected(link)};
}

} // namespace

std::vector<LinkEvent> CLinkTracker::Reset(const std::vector<LinkRecord>& links)
{
    // Keyed by index, so a later entry with the same index replaces an earlier one.
    std::map<int, LinkRecord> fresh;
    for (const LinkRecord& link : links)
        if (link.family != kFamilyBridge)
            fresh[link.index] = link;

    std::vector<LinkEvent> removals, arrivals, media;
    for (const auto& [index, old] : links_)
        if (fresh.find(index) == fresh.end())
            removals.push_back(Event(LinkEventKind::Removal, old));
    for (const auto& [index, link] : fresh) {
        const auto known = links_.find(index);
        if (known == links_.end())
            arrivals.push_back(Event(LinkEventKind::Arrival, link));
        else if (IsConnected(known->second) != IsConnected(link))
            media.push_back(Event(IsConnected(link) ? LinkEventKind::MediaConnect : LinkEventKind::MediaDisconnect, link));
    }
    // The whole table is replaced, so links missing from the list are forgotten after their
    // removal event.
    links_ = std::move(fresh);

    // Events come grouped as removals, then arrivals, then media changes, each group in ascending
    // index order.
    std::vector<LinkEvent> events = std::move(removals);
    events.insert(events.end(), arrivals.begin(), arrivals.end());
    events.insert(events.end(), media.begin(), media.end());
    return events;
}

std::vector<LinkEvent> CLinkTracker::Apply(const LinkMessage& message)
{
    const LinkRecord& link = message.link;
    // Such a message shares its port's index and would otherwise overwrite the port's own record.
    if (link.family == kFamilyBridge)
        return {};
    const auto known = links_.find(link.index);
    if (message.removed) {
        // A removal of an unknown index reports nothing.
        if (known == links_.end())
            return {};
        LinkEvent removal = Event(LinkEventKind::Removal, known->second);
        links_.erase(known);
        return {removal};
    }
    if (known == links_.end()) {
        links_[link.index] = link;
        return {Event(LinkEventKind::Arrival, link)};
    }
    const bool was = IsConnected(known->second);
    // A wireless extension event carries flags but not always the whole description.
    LinkRecord updated = link;
    if (updated.name.empty())
        updated.name = known->second.name;
    if (updated.kind.empty())
        updated.kind = known->second.kind;
    known->second = std::move(updated);
    // The record is stored even when no event follows.
    if (was == IsConnected(link))
        return {};
    return {Event(was ? LinkEventKind::MediaDisconnect : LinkEventKind::MediaConnect, known->second)};
}

} // namespace zarv::platform
