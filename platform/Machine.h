#pragma once
// Machine folders and product identity. Every machine path lives below the machine root,
// the folder named by OSN_ZARV_ROOT (default "/"), so tests and the demo run in a scratch root.
// Safe from any thread.
#include <filesystem>
#include <string>

namespace zarv::platform {

// The machine root, read from OSN_ZARV_ROOT on every call.
std::filesystem::path MachineRoot();

// Machine-wide application data folder: <root>/var/lib. Empty when it cannot be determined.
std::wstring CommonAppDataDir();

// System directory: <root>/usr/lib.
std::wstring SystemDir();

// Full path of the running executable and its folder.
std::wstring ModulePath();
std::wstring ModuleDir();

// Product folder "<common app data>/Ostrel Cloud Zarv" (the system directory when the former
// is unavailable), with no trailing separator.
std::wstring ProductDir();

// Folder of the platform's own machine state: <root>/var/lib/zarv-platform.
std::filesystem::path PlatformStateDir();

// Compiled-in version information of the running program.
struct VersionInfo {
    std::wstring productName;
    std::wstring productVersion;
    std::wstring fileVersion;
};
// False when the version information cannot be read (never on Linux).
bool GetVersionInfo(VersionInfo& out);

} // namespace zarv::platform
