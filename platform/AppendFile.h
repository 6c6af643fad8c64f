#pragma once
// A file opened for appending. Every Write is a single append of the whole buffer at the end of
// the file, so records that several processes append through their own handles stay whole.
// Not synchronised: the owner serialises calls on one object.
#include "platform/linux/UniqueFd.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace zarv::platform {

class CAppendFile {
public:
    CAppendFile() = default;
    CAppendFile(const CAppendFile&) = delete;
    CAppendFile& operator=(const CAppendFile&) = delete;

    // Opens `path` for appending, creating it (mode 0644 before the umask) when missing; an
    // existing file is continued, never truncated. False and a reason in `error` on failure.
    bool Open(const std::filesystem::path& path, std::string& error);
    bool IsOpen() const { return fd_.Valid(); }

    // Appends the buffer; the data is handed to the operating system before it returns, so it
    // survives a crash of the program. False when the file is not open or the write failed.
    bool Write(const char* data, std::size_t size);

    void Close();

private:
    linuxos::UniqueFd fd_;
};

} // namespace zarv::platform
