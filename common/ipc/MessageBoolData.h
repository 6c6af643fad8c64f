#pragma once
// A payload carrying one flag. Registered and accepted by both programs; neither sends one.
#include "common/ipc/MessageData.h"

class CMessageBoolData : public CMessageData {
public:
    CMessageBoolData() = default;
    explicit CMessageBoolData(bool v) : value(v) {}

    bool value = false;
};
