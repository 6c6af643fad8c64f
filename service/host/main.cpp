// Entry of the service program.
#include "common/config/Logging.h"
#include "common/config/Settings.h"
#include "platform/Facilities.h"
#include "platform/Machine.h"
#include "service/host/ServiceEntry.h"

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The service body until the product's own service object takes its place: it loads the
// settings and waits for the stop. Init and Run on the service thread, OnStop from the
// dispatcher's.
class CSettingsOnlyService : public CBaseService {
public:
    CSettingsOnlyService(const std::wstring& name, const std::wstring& display,
                         std::shared_ptr<zarv::platform::IServiceHost> host)
        : CBaseService(name, display, std::move(host))
    {
    }

    bool Init() override
    {
        settings_ = std::make_shared<CSettings>(zarv::platform::ProductDir() + L"/config.ini");
        if (!settings_->Load(false))
            ZLOG(warning) << "Failed to load settings";
        settings_->Print();
        zarv::log::SetLogFilter(settings_->IsLogDebug());
        return true;
    }
    void Run() override
    {
        std::unique_lock<std::mutex> hold(lock_); // stop_
        stopped_.wait(hold, [this] { return stop_; });
        ZLOG(info) << "Main thread Stopped";
    }
    void OnStop() override
    {
        std::lock_guard<std::mutex> hold(lock_); // stop_
        stop_ = true;
        stopped_.notify_all();
    }
    void Cleanup() override { ZLOG(info) << "Service stopped"; }
    void OnSessionChange(uint32_t, const zarv::platform::SessionNotification*) override {}

private:
    std::shared_ptr<CSettings> settings_;
    std::mutex lock_; // guards stop_
    std::condition_variable stopped_;
    bool stop_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    zarv::platform::PrepareServiceProcess(); // first: no thread may exist before the stop signals are blocked
    const zarv::platform::Facilities facilities = zarv::platform::MakeMachineFacilities();
    const ServiceFactory factory = [&facilities](const std::wstring& name, const std::wstring& display,
                                                 const std::wstring&) -> std::shared_ptr<CBaseService> {
        return std::make_shared<CSettingsOnlyService>(name, display, facilities.serviceHost);
    };
    return RunServiceProgram(argc, argv, facilities, factory, std::cout);
}
