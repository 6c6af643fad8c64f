// Feeds arbitrary text as a user's Firefox profile list; a relative profile must never name a
// folder outside the list's folder, an absolute one must hold no "..", and the count is capped.
#include "service/provision/ProfileList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zarv::provision;
    const std::filesystem::path base = "/home/u/.mozilla/firefox";
    const auto list = ParseProfileList(std::string(reinterpret_cast<const char*>(data), size), base);
    if (list.profiles.size() > kMaxProfiles)
        std::abort();
    for (const auto& p : list.profiles) {
        if (p.folder.empty() || !p.folder.is_absolute())
            std::abort();
        for (const auto& part : p.folder)
            if (part == "..")
                std::abort();
        if (p.relative) {
            const auto rel = p.folder.lexically_relative(base);
            if (rel.empty() || *rel.begin() == ".." || rel == ".")
                std::abort();
        }
    }
    return 0;
}
