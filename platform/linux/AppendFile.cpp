#include "platform/AppendFile.h"

#include "platform/linux/FdWrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace zarv::platform {

bool CAppendFile::Open(const std::filesystem::path& path, std::string& error)
{
    fd_.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_) {
        error = path.string() + ": cannot open file for appending (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool CAppendFile::Write(const char* data, std::size_t size)
{
    if (!fd_)
        return false;
    // O_APPEND makes each write(2) land at the end of the file as one piece; a short write
    // (disk full, signal) is continued with the rest.
    return linuxos::WriteFully(fd_.Get(), data, size);
}

void CAppendFile::Close()
{
    fd_.Reset();
}

} // namespace zarv::platform
