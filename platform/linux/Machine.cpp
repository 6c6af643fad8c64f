#include "platform/Machine.h"

#include "platform/TextConv.h"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace zarv::platform {

namespace fs = std::filesystem;

fs::path MachineRoot()
{
    const char* env = std::getenv("OSN_ZARV_ROOT");
    if (env == nullptr || *env == '\0')
        return fs::path("/");
    return fs::path(env);
}

std::wstring CommonAppDataDir()
{
    return (MachineRoot() / "var" / "lib").wstring();
}

std::wstring SystemDir()
{
    return (MachineRoot() / "usr" / "lib").wstring();
}

std::wstring ModulePath()
{
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::wstring() : p.wstring();
}

std::wstring ModuleDir()
{
    return fs::path(ModulePath()).parent_path().wstring();
}

std::wstring ProductDir()
{
    std::wstring base = CommonAppDataDir();
    if (base.empty())
        base = SystemDir();
    return (fs::path(base) / L"Ostrel Cloud Zarv").wstring();
}

fs::path PlatformStateDir()
{
    return MachineRoot() / "var" / "lib" / "zarv-platform";
}

bool GetVersionInfo(VersionInfo& out)
{
    out.productName = L"Ostrel Cloud Zarv";
    out.productVersion = L"1.6.19";
    out.fileVersion = L"1.6.19";
    return true;
}

} // namespace zarv::platform
