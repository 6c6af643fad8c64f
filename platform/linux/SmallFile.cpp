/*
 * Reads small files whole through descriptors opened close-on-exec, both readers sharing ReadUpTo,
 * which reads until end of file or a byte limit. ReadSmallFile cuts a longer file at the limit.
 * ReadUserOwnedFile refuses one instead: it opens without following a final symlink, then uses
 * fstat on that same descriptor to check that the file is regular, owned by the given uid and no
 * larger than the limit before reading it.
 */
#include "platform/linux/SmallFile.h"

#include "platform/Users.h"
#include "platform/linux/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarv::platform::linuxos {

namespace {

// Reads up to `limit` bytes from an open descriptor. False with errno set on a read error.
bool ReadUpTo(int fd, std::string& text, std::size_t limit)
{
    std::string content;
    char buf[4096];
    while (content.size() < limit) {
        // Each read asks for at most what is left of the limit: with limit 10000 the reads ask for
        // 4096, 4096, then 1808.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - content.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    // text is replaced only on success; on a read error it keeps its old value.
    text = std::move(content);
    return true;
}

} // namespace

bool ReadSmallFile(const std::filesystem::path& path, std::string& text, std::size_t limit)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ReadUpTo(fd.Get(), text, limit);
}

} // namespace zarv::platform::linuxos

namespace zarv::platform {

bool ReadUserOwnedFile(const std::filesystem::path& path, uint32_t owner, std::string& text, std::string& problem,
                       std::size_t limit)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then refuses.
    const linuxos::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (!fd) {
        problem = path.string() + ": cannot open: " + std::generic_category().message(errno);
        return false;
    }
    struct stat st;
    // Checking the open descriptor rather than the path means the file checked is the file read.
    if (::fstat(fd.Get(), &st) != 0) {
        problem = path.string() + ": cannot stat: " + std::generic_category().message(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = path.string() + ": not a regular file";
        return false;
    }
    if (st.st_uid != owner) {
        problem = path.string() + ": owned by uid " + std::to_string(st.st_uid) + ", not by " + std::to_string(owner);
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        problem = path.string() + ": larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    std::string content;
    // One byte more than allowed tells a file that grew since fstat.
    if (!linuxos::ReadUpTo(fd.Get(), content, limit + 1)) {
        problem = path.string() + ": cannot read: " + std::generic_category().message(errno);
        return false;
    }
    if (content.size() > limit) {
        problem = path.string() + ": larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    text = std::move(content);
    return true;
}

} // namespace zarv::platform
