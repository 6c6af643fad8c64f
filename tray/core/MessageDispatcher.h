#pragma once
// Handles one received message.
#include "common/ipc/MessageBase.h"

class CMessageDispatcher {
public:
    virtual ~CMessageDispatcher() = default;
    virtual void Dispatch(const CMessageBase& message) = 0;
};
