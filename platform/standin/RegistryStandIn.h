#pragma once
// File-backed registry: one folder per key, one file per string value (UTF-8 content).
// Names are percent-escaped so that no name can leave its key's folder, and escaped names never
// contain a dot: a value file is "<escaped>.v", a subkey folder "<escaped>", and anything else in
// a folder (temporary files of an interrupted write, keys being deleted) is invisible.
// Safe from any thread; atomicity comes from the file system (rename), not from a lock.
#include "platform/Registry.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zarv::platform::standin {

class CRegistryStandIn : public IRegistry {
public:
    // `root` is the folder that stands for HKEY_LOCAL_MACHINE; it is created on first write.
    explicit CRegistryStandIn(std::filesystem::path root);

    uint32_t OpenKey(const std::wstring& path, RegAccess access, std::unique_ptr<IRegistryKey>& key) override;
    uint32_t CreateKey(const std::wstring& path, RegAccess access, std::unique_ptr<IRegistryKey>& key) override;

    // The file-system name for one key or value name; empty optional when the name is refused
    // ("", "." or ".." as key names; a "/" or a zero character anywhere).
    static std::optional<std::string> EscapeName(const std::wstring& name, bool isKeyName);

    // The folder of a key path ("A\\B\\C"); empty optional when a component is refused.
    std::optional<std::filesystem::path> KeyFolder(const std::wstring& path) const;

private:
    std::filesystem::path root_;
};

} // namespace zarv::platform::standin
