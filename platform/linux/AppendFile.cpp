#include "platform/AppendFile.h"

#include "platform/linux/FdWrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zarv::platform {

CAppendFile::~CAppendFile()
{
    Close();
}

bool CAppendFile::Open(const std::filesystem::path& path, std::string& error)
{
    Close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = path.string() + ": cannot open file for appending (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool CAppendFile::Write(const char* data, std::size_t size)
{
    if (fd_ < 0)
        return false;
    // O_APPEND makes each write(2) land at the end of the file as one piece; a short write
    // (disk full, signal) is continued with the rest.
    return linuxos::WriteFully(fd_, data, size);
}

void CAppendFile::Close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace zarv::platform
