#pragma once
// Identifiers of the running process and thread as the operating system numbers them; on Linux
// the thread identifier is the kernel's task id, which fits the log's eight hex digits.
// Safe from any thread.
#include <cstdint>

namespace zarv::platform {

std::uint32_t CurrentProcessId();
std::uint32_t CurrentThreadId();

} // namespace zarv::platform
