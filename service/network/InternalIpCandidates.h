#pragma once
// The choice of internal addresses from what the system reports: the adapters in the system's
// order, the connected connection names and the connected wireless interface GUIDs. A pure
// function apart from its debug records; safe from any thread.
#include "platform/AdapterAddresses.h"

#include <string>
#include <vector>

std::vector<std::string> SelectInternalIps(const std::vector<zarv::platform::AdapterAddressInfo>& adapters,
                                           const std::vector<std::wstring>& connectedNames,
                                           const std::vector<std::string>& connectedWlanGuids);
