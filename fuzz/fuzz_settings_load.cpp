// Feeds arbitrary bytes to the config.ini loading path. Properties: loading never crashes; a
// failed load keeps the settings in force; what loads is written in a form that reads back
// to the same sections and keys.
#include "common/config/Logging.h"
#include "common/config/Settings.h"

#include <boost/property_tree/ini_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    (void)settings->GetCreateUserInterval();
    (void)settings->GetRPCPort();
    (void)settings->IsForwardDomain();
    (void)settings->GetDNSResolverList();
    (void)settings->GetDynamicForwardZoneSet();
    Check(settings->GetInternetProbeTimeout() >= 1 && settings->GetInternetProbeTimeout() <= 60);
    for (const auto& entry : settings->GetBypassIPs())
        (void)IsBypassAddress(settings, entry);

    // The written form must read back to the same tree. This is what Save writes; it is done
    // in memory here because Save syncs to disk on every call.
    std::ostringstream written;
    try {
        boost::property_tree::write_ini(written, settings->GetTree());
    } catch (const boost::property_tree::ini_parser_error&) {
        std::abort(); // a loaded file that can no longer be saved
    }
    std::istringstream reread(written.str());
    CSettings::Tree back;
    boost::property_tree::read_ini(reread, back);
    // Top-level keys are written before the sections, so only the sections' own order and
    // content must survive as they are; and writing what was read back gives the same text.
    for (const auto& section : settings->GetTree()) {
        if (section.second.empty())
            continue;
        auto found = back.find(section.first);
        Check(found != back.not_found() && found->second == section.second);
    }
    std::ostringstream rewritten;
    boost::property_tree::write_ini(rewritten, back);
    Check(rewritten.str() == written.str());
    return 0;
}
