#pragma once
// Firefox's profile list (profiles.ini) turned into the profile folders to deploy to. The list
// is written by the user, so every byte is hostile: a relative Path must stay inside the list's
// folder, an absolute one must say so (IsRelative 0), and the number of profiles is capped.
// Pure function, safe from any thread.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zarv::provision {

// More profiles than this in one list are ignored (a list of thousands would start thousands
// of tool runs).
inline constexpr std::size_t kMaxProfiles = 64;

struct ProfileFolder {
    std::string section;           // "Profile<n>"
    std::filesystem::path folder;  // lexically normal
    bool relative = true;          // below the list's folder
};

struct ProfileList {
    std::vector<ProfileFolder> profiles; // in file order, no folder twice
    std::vector<std::string> warnings;   // one per skipped section, for the log
};

// `listFolder` is the folder holding the list.
ProfileList ParseProfileList(const std::string& text, const std::filesystem::path& listFolder);

} // namespace zarv::provision
