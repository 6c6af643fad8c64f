#pragma once
// Base of every message payload. Carries nothing; polymorphic so that a receiver can down-cast.

class CMessageData {
public:
    virtual ~CMessageData() = default;
};
