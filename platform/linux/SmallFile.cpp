#include "platform/linux/SmallFile.h"

#include "platform/linux/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zarv::platform::linuxos {

bool ReadSmallFile(const std::filesystem::path& path, std::string& text, std::size_t limit)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    std::string content;
    char buf[4096];
    while (content.size() < limit) {
        const ssize_t n = ::read(fd.Get(), buf, std::min(sizeof buf, limit - content.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    text = std::move(content);
    return true;
}

} // namespace zarv::platform::linuxos
