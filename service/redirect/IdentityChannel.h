#pragma once
// The identity name that tells the resolver side which user is behind the queries, and the
// named shared memory block with its event that carries it there.
#include "platform/NamedSharedMemory.h"

#include <cstdint>
#include <memory>
#include <string>

struct IdentityRecord {
    int32_t userId = -1;     // -1 when unknown
    int32_t locationId = -1; // -1 when unknown
    std::string internalIp;  // dotted IPv4, may be empty
};

// "B<user>.D<location>.H<internal IP>.P00000000.osn", each number as 8 upper-case hexadecimal
// digits; empty when the user is unknown. Logs "User identify:" with the name.
std::string IdentityName(const IdentityRecord& record);

// Owner of the channel "Global\OsnZarvSharedMemory" (4096 bytes) and its manual-reset event
// "Global\OsnZarvSharedMemoryEvent". Publish is called from one thread (the user creator's).
class CIdentityChannel {
public:
    static constexpr const char* kMemoryName = "Global\\OsnZarvSharedMemory";
    static constexpr const char* kEventName = "Global\\OsnZarvSharedMemoryEvent";
    static constexpr std::size_t kSize = 4096;

    // Creates both objects, the event not signalled. Throws std::system_error.
    CIdentityChannel();
    CIdentityChannel(const std::string& memoryName, const std::string& eventName);

    // Resets the event, writes the name with its terminating zero byte to the start of the
    // block, flushes it and sets the event. The result is whether the flush succeeded; the event
    // stays reset when the name could not be written.
    bool Publish(const std::string& name);

private:
    zarv::platform::CNamedSharedMemory memory_;
    zarv::platform::CNamedEvent event_;
};
