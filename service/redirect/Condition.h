#pragma once
// The redirection decision: condition codes, the events the executor carries out, and the pure
// evaluation of the network state against the settings. Safe from any thread.
#include "common/config/Settings.h"
#include "common/net/LocationKey.h"
#include "common/net/NetworkDynamicInfo.h"

#include <cstdint>
#include <string>

namespace zarv::condition {
// Also the status codes the tray shows.
constexpr int kConnected = 1;      // reachable, not bypassed, valid location key
constexpr int kDisconnected = 2;   // no external address, or no Internet
constexpr int kBypassed = 3;       // external address on the bypass list
constexpr int kNoLocationKey = 4;  // reachable, not bypassed, no valid key yet
constexpr int kNotEvaluated = 9;   // monitor or location key worker missing; never an event
} // namespace zarv::condition

namespace zarv::redirect {
// Event types as stored in CRedirectEvent::type.
constexpr int kStopResolver = 0;
constexpr int kModify = 1;
constexpr int kRevertDisconnected = 2;
constexpr int kRevertBypassed = 3;
constexpr int kRevertNoKey = 4;
constexpr int kRevert = 5;       // no adapters: every adapter we changed
constexpr int kStopResolverAtEnd = 6;
constexpr int kStartAndModify = 7;
constexpr int kRevertNowDisconnected = 8;
} // namespace zarv::redirect

struct CRedirectEvent {
    int type = 0;
    AdapterMap adapters;
    std::string externalIp; // UTF-8; used when the resolver's forwarding is set up
};

// 1..4 from the snapshot and the key; either may be null.
int EvaluateCondition(const CSettingsPtr& settings, const CNetworkDynamicInfoPtr& snapshot,
                      const CLocationKeyPtr& locationKey);
