#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zarv::platform::linuxos {

void UniqueFd::Reset(int fd)
{
    if (fd_ >= 0) {
        // Linux releases the descriptor even when close reports EINTR: never retry.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd < 0 ? -1 : fd;
}

int UniqueFd::Close()
{
    if (fd_ < 0)
        return 0;
    return ::close(std::exchange(fd_, -1));
}

bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    return true;
}

} // namespace zarv::platform::linuxos
