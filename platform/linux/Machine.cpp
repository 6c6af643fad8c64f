#include "platform/Machine.h"

#include "platform/TextConv.h"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace zarv::platform {

namespace fs = std::filesystem;

// fs::path's own wide conversions follow the process locale and throw for anything outside
// ASCII in the "C" locale; file names on disk are UTF-8, so convert explicitly.
namespace {
std::wstring Wide(const fs::path& p)
{
    return text::Utf8ToWide(p.string());
}
} // namespace

fs::path MachineRoot()
{
    const char* env = std::getenv("OSN_ZARV_ROOT");
    if (env == nullptr || *env == '\0')
        return fs::path("/");
    return fs::path(env);
}

std::wstring CommonAppDataDir()
{
    return Wide(MachineRoot() / "var" / "lib");
}

std::wstring SystemDir()
{
    return Wide(MachineRoot() / "usr" / "lib");
}

std::wstring ModulePath()
{
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::wstring() : Wide(p);
}

std::wstring ModuleDir()
{
    return Wide(fs::path(text::WideToUtf8(ModulePath())).parent_path());
}

std::wstring ProductDir()
{
    std::wstring base = CommonAppDataDir();
    if (base.empty())
        base = SystemDir();
    return base + L"/Ostrel Cloud Zarv";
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
