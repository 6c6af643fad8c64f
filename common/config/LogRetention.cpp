/*
 * Chooses and removes old daily log files. ApplyLogRetention lists the folder, keeping only
 * regular files whose names pass IsLogFileName, and reads the disk's free space. It passes both to
 * SelectLogFilesToDelete, which goes through the files from the oldest name and marks each one
 * until every limit holds. Only the files that remove reports as deleted are returned.
 */
#include "common/config/LogRetention.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace zarv::log {

namespace fs = std::filesystem;

bool IsLogFileName(const std::string& name)
{
    // A 'd' stands for any digit and every other character must match exactly. The length check
    // drops the terminator, so names are 14 characters: "2018-05-02.log" passes, "2018-5-02.log"
    // fails on length.
    static const char form[] = "dddd-dd-dd.log";
    if (name.size() != sizeof form - 1)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (form[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != form[i])
            return false;
    }
    return true;
}

std::vector<std::string> SelectLogFilesToDelete(std::vector<LogFileEntry> files, const LogFileLimits& limits,
                                                std::uint64_t freeSpace, const std::vector<std::string>& keep)
{
    // The date in the name orders the files; modification times change whenever another program
    // appends to an older day's file and say little about its age.
    std::sort(files.begin(), files.end(),
              [](const LogFileEntry& a, const LogFileEntry& b) { return a.name < b.name; });
    std::size_t count = files.size();
    std::uint64_t total = 0;
    for (const auto& f : files)
        total += f.size;

    std::vector<std::string> doomed;
    for (const auto& f : files) {
        // The limits are tested before each file, so deleting stops as soon as all three hold. For
        // example, 32 files that are within the size and space limits lose only the two oldest.
        if (count <= limits.maxFiles && total <= limits.maxTotalSize && freeSpace >= limits.minFreeSpace)
            break;
        // A kept file still counts towards the limits. If the limits stay unmet, newer files are
        // chosen in its place.
        if (std::find(keep.begin(), keep.end(), f.name) != keep.end())
            continue;
        doomed.push_back(f.name);
        --count;
        total -= f.size;
        // The addition saturates, so an unknown free space (max) stays max and cannot wrap to a
        // small number that would force deletions.
        freeSpace = freeSpace > std::numeric_limits<std::uint64_t>::max() - f.size
                        ? std::numeric_limits<std::uint64_t>::max()
                        : freeSpace + f.size;
    }
    return doomed;
}

std::vector<std::string> ApplyLogRetention(const fs::path& folder, const LogFileLimits& limits,
                                           const std::vector<std::string>& keep)
{
    std::vector<LogFileEntry> files;
    std::error_code ec;
    // An error opening or advancing the iterator ends the scan, and retention works on whatever
    // was collected so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code statEc;
        if (!IsLogFileName(name) || !it->is_regular_file(statEc))
            continue;
        std::uint64_t size = it->file_size(statEc);
        // A size that cannot be read counts as 0 bytes.
        files.push_back({std::move(name), statEc ? 0 : size});
    }

    // Without a free-space figure that rule is not applied rather than deleting blindly.
    std::uint64_t freeSpace = std::numeric_limits<std::uint64_t>::max();
    fs::space_info space = fs::space(folder, ec);
    // The standard reports a figure it cannot determine as all ones.
    if (!ec && space.available != static_cast<std::uintmax_t>(-1))
        freeSpace = space.available;

    std::vector<std::string> deleted;
    for (const auto& name : SelectLogFilesToDelete(std::move(files), limits, freeSpace, keep)) {
        std::error_code rmEc;
        if (fs::remove(folder / name, rmEc))
            deleted.push_back(name);
    }
    return deleted;
}

} // namespace zarv::log
