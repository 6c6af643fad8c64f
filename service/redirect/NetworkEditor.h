#pragma once
// Writes an adapter's DNS servers. An editor is created for a single call and released
// afterwards; it keeps nothing but a reference to the platform facilities, which must outlive
// it. Runs on the caller's thread (the event executor, under its execution lock).
#include "platform/Facilities.h"

#include <cstdint>
#include <string>

class CNetworkEditor {
public:
    explicit CNetworkEditor(const zarv::platform::Facilities& platform) : platform_(platform) {}
    virtual ~CNetworkEditor() = default;
    CNetworkEditor(const CNetworkEditor&) = delete;
    CNetworkEditor& operator=(const CNetworkEditor&) = delete;

    // Sets the adapter's servers; an empty string is "no server", two empty strings make the
    // adapter obtain its servers automatically. 0 on success, otherwise a Windows or WMI code.
    virtual uint32_t SetDns(const std::wstring& guid, const std::wstring& first, const std::wstring& second) = 0;

protected:
    // Tells the stack to apply the adapter's parameters, then flushes the resolver cache.
    uint32_t ApplyAndFlush(const std::wstring& guid);

    const zarv::platform::Facilities& platform_;
};
