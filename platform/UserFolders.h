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

// A folder of the user's own in a folder of root's (a tray's log folder in the service's):
// made with mode 0700 and given to the user when missing. True only when `dir` then is a real
// folder of the user with mode 0700, so that whatever else is found there is never used.
// Implemented in linux/PrivateFolder.cpp.
bool PrepareUserPrivateFolder(const std::filesystem::path& dir, const UserAccount& user, std::string& problem);

// Whether the user may read `path` by its mode bits and the search bits of every folder above.
bool UserCanRead(const UserAccount& user, const std::filesystem::path& path);

} // namespace zarv::platform
