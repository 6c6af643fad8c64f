#pragma once
// One network adapter as the service knows it. Plain copyable record.
#include <string>

struct CAdapterInfo {
    std::wstring guid;         // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", also the map key
    std::wstring friendlyName; // connection name the user sees
    std::wstring description;  // hardware description; stays inside the service (not serialized)

    bool operator==(const CAdapterInfo& o) const
    {
        return guid == o.guid && friendlyName == o.friendlyName && description == o.description;
    }
    bool operator!=(const CAdapterInfo& o) const { return !(*this == o); }
};
