/*
 * Formats a steady_clock time point as its whole nanosecond count from that clock's epoch,
 * labelled as time since boot.
 */
#include "platform/SinceBoot.h"

namespace zarv::platform {

std::string SinceBootText(std::chrono::steady_clock::time_point t)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return std::to_string(ns) + " nanoseconds since boot";
}

} // namespace zarv::platform
