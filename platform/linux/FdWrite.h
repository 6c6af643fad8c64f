#pragma once
// Writing a whole buffer to a descriptor. Safe from any thread.
#include <cstddef>

namespace zarv::platform::linuxos {

// Writes all `size` bytes, continuing after short writes and signals. False (errno set) when a
// write fails or makes no progress.
bool WriteFully(int fd, const char* data, std::size_t size);

} // namespace zarv::platform::linuxos
