#pragma once
// The location key the filtering service returned for the current external address.
#include <memory>
#include <string>

class CLocationKey {
public:
    std::string key;
    std::string server;
    int statusCode = 0;
    std::string detail;

    // Usable: a key and a 200 or 202 reply.
    bool IsValid() const { return !key.empty() && (statusCode == 200 || statusCode == 202); }

    // The status code is not part of a key's identity.
    bool operator==(const CLocationKey& o) const
    {
        return key == o.key && detail == o.detail && server == o.server;
    }
    bool operator!=(const CLocationKey& o) const { return !(*this == o); }
};

using CLocationKeyPtr = std::shared_ptr<CLocationKey>;
