/*
 * Reads a user's identity, shell, home and group list from the system user database, and places
 * the home folder under the machine root.
 */
#include "platform/Users.h"

#include "platform/Machine.h"
#include "platform/Sessions.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace zarv::platform {

bool LookUpUser(const std::string& account, UserAccount& out, std::string& problem)
{
    const std::string name = AccountUser(account);
    if (name.empty()) {
        problem = "no user name in account '" + account + "'";
        return false;
    }
    // The buffer starts at 16 KiB and doubles on ERANGE, so 1 MiB is the largest size tried. A
    // user who does not exist gives rc 0 with found left null.
    std::vector<char> buf(16 * 1024);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || !found) {
        problem = rc != 0 ? "cannot read the user database: " + std::generic_category().message(rc)
                          : "no user '" + name + "'";
        return false;
    }
    UserAccount user;
    user.name = name;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.shell = pw.pw_shell ? pw.pw_shell : "";
    // Any home is made relative and put under MachineRoot(): "/home/ann" becomes
    // MachineRoot()/home/ann, and a missing home gives the machine root itself.
    const std::filesystem::path home = std::filesystem::path(pw.pw_dir ? pw.pw_dir : "/").relative_path();
    user.home = (MachineRoot() / home).lexically_normal();

    int count = 32;
    std::vector<gid_t> groups;
    for (int tries = 0; tries < 8; ++tries) {
        groups.resize(static_cast<std::size_t>(count));
        const int want = count;
        // On failure getgrouplist sets count to the number it needs. When that is not more than
        // was offered, the size doubles instead, for up to 8 tries; `out` is touched only on
        // success.
        if (::getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= want)
            count = want * 2;
        groups.clear();
    }
    if (groups.empty()) {
        problem = "cannot list the groups of '" + name + "'";
        return false;
    }
    user.groups.assign(groups.begin(), groups.end());
    out = std::move(user);
    return true;
}

std::filesystem::path RoamingFolder(const UserAccount& user)
{
    return user.home;
}

std::filesystem::path FirefoxProfileListPath(const UserAccount& user)
{
    return RoamingFolder(user) / ".mozilla" / "firefox" / "profiles.ini";
}

} // namespace zarv::platform
