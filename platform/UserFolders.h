#pragma once
// Folders in a user's home, made and checked the way the user would see them: the service runs
// as root, and the user's side must never lead it to change what only root may change.
// Safe from any thread.
#include "platform/Users.h"

#include <filesystem>
#include <string>

namespace zarv::platform {

// Makes `relative` (e.g. ".mozilla/firefox") below the user's home, one folder at a time, each
// new one mode 0700 and owned by the user. No link is followed below the home, and every
// existing folder on the way must belong to the user. False with the reason in `problem`.
bool CreateUserFolders(const UserAccount& user, const std::filesystem::path& relative, std::string& problem);

// Whether the user may read `path` by its mode bits and the search bits of every folder above.
bool UserCanRead(const UserAccount& user, const std::filesystem::path& path);

} // namespace zarv::platform
