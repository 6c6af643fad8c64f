/*
 * Makes a per-user private folder, or accepts an existing one, and then checks it. A new folder is
 * created as root's with mode 0700 and only then handed to the user; if that hand-over fails, the
 * folder is removed. Every path then ends in one lstat check of type, owner and exact mode.
 */
#include "platform/UserFolders.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarv::platform {

bool PrepareUserPrivateFolder(const std::filesystem::path& dir, const UserAccount& user, std::string& problem)
{
    // The user cannot reach the folder before it is theirs: mode 0700 and root's until chown.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // chmod restores the full 0700 that the umask may have trimmed from mkdir's mode.
        if (::chmod(dir.c_str(), 0700) != 0 || ::lchown(dir.c_str(), user.uid, user.gid) != 0) {
            problem = "cannot give " + dir.string() + " to " + user.name + ": " + std::generic_category().message(errno);
            ::rmdir(dir.c_str());
            return false;
        }
    } else if (errno != EEXIST) {
        problem = "cannot make " + dir.string() + ": " + std::generic_category().message(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link placed at `dir` fails the folder test
    // below.
    if (::lstat(dir.c_str(), &st) != 0) {
        problem = "cannot examine " + dir.string() + ": " + std::generic_category().message(errno);
        return false;
    }
    // Masking with 07777 includes the setuid, setgid and sticky bits, so any of them also fails
    // the check.
    if (!S_ISDIR(st.st_mode) || st.st_uid != user.uid || (st.st_mode & 07777) != 0700) {
        problem = dir.string() + " is not a folder of " + user.name + " with mode 0700";
        return false;
    }
    return true;
}

} // namespace zarv::platform
