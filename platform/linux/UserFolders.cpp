/*
 * Creates folders under a user's home on that user's behalf, and checks whether a user could read
 * a path from the owners and mode bits the kernel reports. Folder creation walks one open
 * directory descriptor down the path, so each step is resolved relative to a folder already
 * checked rather than by walking a full path name again.
 */
#include "platform/UserFolders.h"

#include "platform/linux/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarv::platform {
namespace fs = std::filesystem;

// Every folder on the way, home included, must belong to the user before anything is made inside
// it. For "a/b", home is checked, then a is checked before b is made, and b is checked after the
// loop. A leading "/" is dropped by relative_path(), and a trailing separator yields an empty
// part, which is refused.
bool CreateUserFolders(const UserAccount& user, const fs::path& relative, std::string& problem)
{
    const auto flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW together with O_DIRECTORY makes the open fail when the name is a symbolic link or
    // is not a folder.
    linuxos::UniqueFd dir(::open(user.home.c_str(), flags));
    fs::path where = user.home;
    for (const auto& part : relative.relative_path()) {
        struct stat st {};
        if (!dir.Valid() || ::fstat(dir.Get(), &st) != 0) {
            problem = where.string() + ": " + std::strerror(errno);
            return false;
        }
        if (st.st_uid != user.uid) {
            problem = where.string() + " does not belong to " + user.name;
            return false;
        }
        if (part.empty() || part == "." || part == "..") {
            problem = "bad folder name in " + relative.string();
            return false;
        }
        where /= part;
        if (::mkdirat(dir.Get(), part.c_str(), 0700) == 0) {
            // Root made it: hand it over before anything is put in it. A link put there
            // meanwhile is refused by the open below.
            linuxos::UniqueFd made(::openat(dir.Get(), part.c_str(), flags));
            if (!made.Valid() || ::fchown(made.Get(), user.uid, user.gid) != 0) {
                problem = where.string() + ": " + std::strerror(errno);
                return false;
            }
            dir = std::move(made);
            continue;
        }
        if (errno != EEXIST) {
            problem = where.string() + ": " + std::strerror(errno);
            return false;
        }
        // A failed open here is reported by the check at the top of the next round, or by the one
        // after the loop, with this call's errno.
        dir = linuxos::UniqueFd(::openat(dir.Get(), part.c_str(), flags));
    }
    struct stat st {};
    if (!dir.Valid() || ::fstat(dir.Get(), &st) != 0 || st.st_uid != user.uid) {
        problem = where.string() + (dir.Valid() ? " does not belong to " + user.name : std::string(": ") + std::strerror(errno));
        return false;
    }
    return true;
}

// As in the kernel, the owner class, then the group class, then others decides alone: with mode
// 0604 the owner is refused even though others may read. Every ancestor up to the root also needs
// its search bit, and uid 0 is always allowed.
bool UserCanRead(const UserAccount& user, const fs::path& path)
{
    auto allowed = [&](const struct stat& st, mode_t ownerBit, mode_t groupBit, mode_t otherBit) {
        if (st.st_uid == user.uid)
            return (st.st_mode & ownerBit) != 0;
        if (st.st_gid == user.gid || std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end())
            return (st.st_mode & groupBit) != 0;
        return (st.st_mode & otherBit) != 0;
    };
    if (user.uid == 0)
        return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !allowed(st, S_IRUSR, S_IRGRP, S_IROTH))
        return false;
    for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
        if (::stat(p.c_str(), &st) != 0 || !allowed(st, S_IXUSR, S_IXGRP, S_IXOTH))
            return false;
        if (p == p.root_path())
            break;
    }
    return true;
}

} // namespace zarv::platform
