/*
 * Builds the identity name from a user record and publishes it through a named shared memory
 * block, signalling readers with a named event once the bytes are in place.
 */
#include "service/redirect/IdentityChannel.h"

#include "common/config/Settings.h"
#include "common/config/Logging.h"

#include <boost/format.hpp>

std::string IdentityName(const IdentityRecord& record)
{
    if (record.userId == -1) {
        ZLOG(info) << "User identify:";
        return {};
    }
    // Each number is cast to 32 bits before formatting; a user id of 26 gives "B0000001A", and an
    // unknown location is written as zero.
    const auto hex = [](int64_t v) { return static_cast<uint32_t>(v); };
    const std::string name = (boost::format("%s%08X.%s%08X.%s%08X.%s%08X.osn") % "B" % hex(record.userId) % "D" %
                              hex(record.locationId == -1 ? 0 : record.locationId) % "H" %
                              IpToUint32(record.internalIp) % "P" % 0u)
                                 .str();
    ZLOG(info) << "User identify:" << name;
    return name;
}

CIdentityChannel::CIdentityChannel() : CIdentityChannel(kMemoryName, kEventName) {}

CIdentityChannel::CIdentityChannel(const std::string& memoryName, const std::string& eventName)
    : memory_(memoryName, kSize), event_(eventName, zarv::platform::CNamedEvent::Mode::Create, false)
{
}

bool CIdentityChannel::Publish(const std::string& name)
{
    // Resetting first keeps readers from taking a half-written name as complete.
    event_.Reset();
    // The terminating zero byte goes with the name.
    if (!memory_.Write(name.c_str(), name.size() + 1))
        return false;
    event_.Set();
    return true;
}
