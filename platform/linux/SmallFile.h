#pragma once
// Reading a whole small file (a configuration, a record, a registry value, a /proc entry)
// through a close-on-exec descriptor. Safe from any thread.
#include <cstddef>
#include <filesystem>
#include <string>

namespace zarv::platform::linuxos {

// Larger than any file these readers expect; what lies beyond it is never read into memory.
inline constexpr std::size_t kSmallFileLimit = 1 << 20;

// The file's content, up to `limit` bytes: a longer file is cut there, so a runaway file
// cannot take the process's memory. Works for files that report no size (/proc). False with
// errno set when the file cannot be opened or read.
bool ReadSmallFile(const std::filesystem::path& path, std::string& text, std::size_t limit = kSmallFileLimit);

} // namespace zarv::platform::linuxos
