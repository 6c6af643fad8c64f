// Feeds arbitrary bytes to the config.ini loading path. Properties: loading never crashes; a
// failed load keeps the settings in force; what loads is written in a form that reads back
// to the same sections and keys.
#include "common/config/Logging.h"
#include "common/config/Settings.h"
#include "FuzzCheck.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

using zarv::fuzz::Check;

namespace {

std::filesystem::path g_dir;

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Memory-backed, so that the durable writes of Save cost nothing here.
    const std::filesystem::path shm("/dev/shm");
    g_dir = (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path())
        / ("zarv-fuzz-settings-" + std::to_string(::getpid()));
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
    (void)settings->GetCreateUserInterval();
    (void)settings->GetRPCPort();
    (void)settings->IsForwardDomain();
    (void)settings->GetDNSResolverList();
    (void)settings->GetDynamicForwardZoneSet();
    // Both time-outs read within 1..60, whatever the file held.
    for (const unsigned timeout : {settings->GetInternetProbeTimeout(), settings->GetIPProbeTimeout()})
        Check(timeout >= 1 && timeout <= 60);
    for (const auto& entry : settings->GetBypassIPs())
        (void)IsBypassAddress(settings, entry);

    // What was loaded must save, and the saved file must load back to the same sections and
    // keys (top-level keys are written before the sections, so only their position may move);
    // saving that again gives the same text.
    const auto saved = g_dir / "saved.ini";
    auto copy = std::make_shared<CSettings>(saved.wstring());
    copy->SetTree(settings->GetTree());
    Check(copy->Save());
    auto back = std::make_shared<CSettings>(saved.wstring());
    Check(back->Load(false));
    for (const auto& section : settings->GetTree()) {
        if (section.second.empty())
            continue;
        const auto tree = back->GetTree();
        auto found = tree.find(section.first);
        Check(found != tree.not_found() && found->second == section.second);
    }
    const std::string first = ReadAll(saved);
    Check(back->Save());
    Check(ReadAll(saved) == first);
    return 0;
}
