/*
 * Chooses internal IPv4 addresses from adapter records. Each connected adapter's addresses go into
 * a preferred or an other group, and each group is split into primary and secondary lists. The
 * first non-empty list wins, in the order preferred-primary, preferred-secondary, other-primary,
 * other-secondary. Whether an adapter counts as connected depends on its type: either its friendly
 * name is among the connected names, or its adapter name is among the WLAN GUIDs.
 */
#include "service/network/InternalIpCandidates.h"

#include "platform/Log.h"
#include "platform/TextConv.h"

#include <algorithm>

using zarv::platform::AdapterAddressInfo;

namespace {

struct Lists {
    std::vector<std::string> primary;
    std::vector<std::string> secondary;
};

void Collect(const AdapterAddressInfo& adapter, Lists& into)
{
    if (adapter.ipv4.empty()) {
        ZLOG(debug) << "Skip adapter because unicast addresses are empty.";
        return;
    }
    if (adapter.gateways.empty()) {
        ZLOG(debug) << "Gateway empty, adding to secondary candidates.";
        into.secondary.insert(into.secondary.end(), adapter.ipv4.begin(), adapter.ipv4.end());
        return;
    }
    for (const auto& ip : adapter.ipv4) {
        if (std::find(adapter.gateways.begin(), adapter.gateways.end(), ip) != adapter.gateways.end()) {
            ZLOG(debug) << "IP " << ip << " is same as gateway, adding to secondary list.";
            into.secondary.push_back(ip);
        } else {
            ZLOG(debug) << "Found IP " << ip;
            into.primary.push_back(ip);
        }
    }
}

template <class T>
bool Contains(const std::vector<T>& list, const T& value)
{
    // Exact, case-sensitive comparison over the whole list.
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

std::vector<std::string> SelectInternalIps(const std::vector<AdapterAddressInfo>& adapters,
                                           const std::vector<std::wstring>& connectedNames,
                                           const std::vector<std::string>& connectedWlanGuids)
{
    Lists preferred, other;
    for (const auto& adapter : adapters) {
        const std::string name = zarv::text::WideToUtf8(adapter.friendlyName);
        bool connected = false;
        Lists* into = nullptr;
        switch (adapter.type) {
        case 6:
        case 144:
            ZLOG(debug) << "Found promising adapter with name " << name << "type " << adapter.type;
            // Types 6 and 144 count as connected only when the friendly name matches a connected
            // connection name exactly.
            connected = Contains(connectedNames, adapter.friendlyName);
            into = &preferred;
            break;
        case 71:
            ZLOG(debug) << "Found promising WIFI adapter with name " << name << "type " << adapter.type;
            // Type 71 is matched by `adapterName` against the WLAN GUID strings, not by the
            // friendly name.
            connected = Contains(connectedWlanGuids, adapter.adapterName);
            into = &preferred;
            break;
        case 24:
        case 53:
        case 131:
            ZLOG(debug) << "Skip adapter with name " << name << "type " << adapter.type;
            // `into` stays null for these types, so they are never collected, even when connected.
            break;
        default:
            ZLOG(debug) << "Found possible adapter with name " << name << "type " << adapter.type;
            connected = Contains(connectedNames, adapter.friendlyName);
            into = &other;
            break;
        }
        if (!connected || into == nullptr)
            continue;
        ZLOG(debug) << "connected.";
        Collect(adapter, *into);
    }
    // Returns one whole list, never a merge. Any non-gateway address on a connected preferred
    // adapter hides every address of the other group.
    for (const auto* list : {&preferred.primary, &preferred.secondary, &other.primary, &other.secondary})
        if (!list->empty())
            return *list;
    return {};
}
