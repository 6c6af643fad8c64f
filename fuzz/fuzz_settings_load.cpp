// Feeds arbitrary bytes to the config.ini loading path. Properties: loading never crashes; a
// failed load keeps the settings in force; what loads and saves reads back to the same tree.
#include "common/config/Logging.h"
#include "common/config/Settings.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::filesystem::path g_dir;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = std::filesystem::temp_directory_path() / ("zarv-fuzz-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_dir);
    zarv::log::InitLogging((g_dir / "log").wstring());
    zarv::log::SetLogFilter(false);
    std::atexit([] {
        zarv::log::ShutdownLogging();
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_dir.empty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    const auto input = g_dir / "config.ini";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    auto settings = std::make_shared<CSettings>(input.wstring());
    settings->SetLocationKey("previous");
    const auto before = settings->GetTree();
    if (!settings->Load(false)) {
        Check(settings->GetTree() == before);
        return 0;
    }

    // Every getter and the bypass test must cope with whatever was loaded.
    settings->Print();
    (void)settings->GetCreateUserInterval();
    (void)settings->GetRPCPort();
    (void)settings->IsForwardDomain();
    (void)settings->GetDNSResolverList();
    (void)settings->GetDynamicForwardZoneSet();
    Check(settings->GetInternetProbeTimeout() >= 1 && settings->GetInternetProbeTimeout() <= 60);
    for (const auto& entry : settings->GetBypassIPs())
        (void)IsBypassAddress(settings, entry);

    const auto saved = g_dir / "saved.ini";
    auto copy = std::make_shared<CSettings>(saved.wstring());
    copy->SetTree(settings->GetTree());
    if (copy->Save()) {
        auto reread = std::make_shared<CSettings>(saved.wstring());
        Check(reread->Load(false));
        Check(reread->GetTree() == settings->GetTree());
    }
    return 0;
}
