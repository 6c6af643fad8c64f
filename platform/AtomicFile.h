#pragma once
// Durable whole-file replacement: the content goes to a temporary file in the same folder,
// is flushed to disk and renamed over the target, and the folder is synced. A crash or a
// full disk leaves either the old file or the new one, never a torn one. Safe from any thread
// (concurrent writers of one path: the last rename wins).
#include <filesystem>
#include <string>

namespace zarv::platform {

// Returns false and a reason in `error` when the file could not be replaced; the old file is
// then untouched and no temporary file is left behind, and errno tells why (EBUSY when the
// target is a mount point, which cannot be replaced by a rename).
bool WriteFileAtomically(const std::filesystem::path& target, const std::string& content, std::string& error);

// Removes what killed writers left in `folder`: temporary files named "<file>.<pid>.<16 hex
// digits>.tmp" whose process no longer exists, only those of `file` when it is given. Every
// other name, and the files of writers still running, stay. WriteFileAtomically does this for
// its target before each write (only for it: the folder may be shared, like /etc).
void RemoveStaleTempFiles(const std::filesystem::path& folder, const std::string& file = {});

// Makes the creations, renames and removals of entries in `folder` durable.
void SyncFolder(const std::filesystem::path& folder);

} // namespace zarv::platform
