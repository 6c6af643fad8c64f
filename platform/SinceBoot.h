#pragma once
// Monotonic time as the logs write it: "<n> nanoseconds since boot". Safe from any thread.
#include <chrono>
#include <string>

namespace zarv::platform {

// The steady clock counts from boot on this platform.
std::string SinceBootText(std::chrono::steady_clock::time_point t);

} // namespace zarv::platform
