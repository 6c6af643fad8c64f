// Entry of the service program.
#include "common/config/Logging.h"
#include "common/config/Settings.h"
#include "platform/Machine.h"
#include "platform/TextConv.h"

#include <boost/algorithm/string/predicate.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

using zarv::text::WideToUtf8;

void LogProductInfo()
{
    zarv::platform::VersionInfo v;
    if (!zarv::platform::GetVersionInfo(v))
        return;
    ZLOG(info) << "======== Product Info =======";
    ZLOG(info) << "Product Name: " << WideToUtf8(v.productName);
    ZLOG(info) << "Product Version: " << WideToUtf8(v.productVersion);
    ZLOG(info) << "File Version: " << WideToUtf8(v.fileVersion);
}

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Foreground run. Grows into the full service body; for now it loads the settings and waits.
int RunStandalone()
{
    const std::wstring configPath = zarv::platform::ProductDir() + L"/config.ini";
    auto settings = std::make_shared<CSettings>(configPath);
    if (!settings->Load(false))
        ZLOG(warning) << "Failed to load settings";
    settings->Print();
    zarv::log::SetLogFilter(settings->IsLogDebug());

    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    // A signal handler may only set the flag; the loop notices it within a tenth of a second.
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::wstring logDir = zarv::platform::ProductDir() + L"/log";
    zarv::log::InitLogging(logDir);
    LogProductInfo();

    int rc = 0;
    const std::string arg = argc > 1 ? argv[1] : "";
    if (boost::iequals(arg, "--standalone"))
        rc = RunStandalone();

    zarv::log::ShutdownLogging();
    return rc;
}
