#pragma once
// What the service currently knows about the network. Copyable; the owner guards concurrent use.
#include "common/net/AdapterInfo.h"

#include <map>
#include <memory>
#include <string>

// Adapters keyed by GUID; std::wstring's ordering compares code units exactly.
using AdapterMap = std::map<std::wstring, CAdapterInfo>;

class CNetworkDynamicInfo {
public:
    AdapterMap adapters;
    bool connected = false;
    std::string externalIp;
};

using CNetworkDynamicInfoPtr = std::shared_ptr<CNetworkDynamicInfo>;
