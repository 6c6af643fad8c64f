#pragma once
// Payload of MSG_NOTIFY_INFO: a copy of the network snapshot and the connection status
// (1 connected, 2 disconnected, 3 ignored, 4 retrieving location key). Plain data; the
// receiver owns its copy.
#include "common/ipc/MessageData.h"
#include "common/net/NetworkDynamicInfo.h"

#include <cstdint>

class CMessageInfoData : public CMessageData {
public:
    CMessageInfoData() = default;
    CMessageInfoData(const CNetworkDynamicInfo& snapshot, int32_t connectionStatus)
        : info(snapshot), status(connectionStatus)
    {
    }

    CNetworkDynamicInfo info;
    int32_t status = 0;
};
