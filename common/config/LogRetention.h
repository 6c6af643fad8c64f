#pragma once
// Retention of the daily log files ("YYYY-MM-DD.log") in the log folder. Only names of exactly
// that form are ever counted or deleted; anything else in the folder is left alone.
// Pure functions plus one that acts on the folder; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zarv::log {

struct LogFileLimits {
    std::uint64_t rotationSize = 10485760;   // bytes written to one opened file before it is rotated
    std::size_t maxFiles = 30;               // log files kept in the folder
    std::uint64_t maxTotalSize = 314572800;  // bytes of all log files together
    std::uint64_t minFreeSpace = 2147483648; // free bytes wanted on the folder's disk
};

struct LogFileEntry {
    std::string name;
    std::uint64_t size = 0;
};

// Whether a file name has the daily log form: four, two and two digits joined by hyphens, ".log".
bool IsLogFileName(const std::string& name);

// The log files to delete, oldest first: the oldest go while there are more than maxFiles, more
// than maxTotalSize bytes, or less than minFreeSpace free (each deletion counted as freeing its
// size). Names in `keep` (the files being written) count towards the limits but are never chosen.
std::vector<std::string> SelectLogFilesToDelete(std::vector<LogFileEntry> files, const LogFileLimits& limits,
                                                std::uint64_t freeSpace, const std::vector<std::string>& keep);

// Scans `folder` (files from earlier runs and other programs included) and deletes what
// SelectLogFilesToDelete chooses. Returns the names deleted; failures to delete are skipped.
std::vector<std::string> ApplyLogRetention(const std::filesystem::path& folder, const LogFileLimits& limits,
                                           const std::vector<std::string>& keep);

} // namespace zarv::log
