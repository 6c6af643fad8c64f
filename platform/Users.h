#pragma once
// A session user's identity from the passwd and group databases, for running programs as that
// user and for finding the user's folders. Safe from any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zarv::platform {

struct UserAccount {
    std::string name; // the user part of the account ("alice" of "CORP\alice")
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups; // every group of the user, the primary one included
    std::filesystem::path home;   // the passwd home placed below the machine root
    std::string shell;
};

// Looks up the user part of `account` (see AccountUser in Sessions.h). False, with the reason
// in `problem`, when there is no such user or the databases cannot be read.
bool LookUpUser(const std::string& account, UserAccount& out, std::string& problem);

// The user's roaming folder: the home.
std::filesystem::path RoamingFolder(const UserAccount& user);

// Firefox's profile list in the roaming folder.
std::filesystem::path FirefoxProfileListPath(const UserAccount& user);

// Reads a file the user can write (Firefox's profile list) without trusting it: opened without
// blocking and without following a final link, accepted only as a regular file owned by
// `owner` of at most `limit` bytes, so a FIFO, a device or a link to root's files is refused.
// False with the reason in `problem`. Implemented beside the small-file reader.
bool ReadUserOwnedFile(const std::filesystem::path& path, uint32_t owner, std::string& text, std::string& problem,
                       std::size_t limit = 1 << 20);

} // namespace zarv::platform
