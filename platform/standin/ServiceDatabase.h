#pragma once
// Stand-in service control manager: a file-backed database of services with real process
// supervision. Each service has a folder <dir>/<lower-case name>/ holding
//   config      its registration (see ServiceRecords.h)
//   pid         the process of the last start, with its kernel start time
//   exit        how that process ended, written by its supervisor
//   stop        the pid the stop control was sent to
//   ready       the pid whose readiness was already seen
//   status      what a service with readiness "reported" last reported (written by it)
//   output.log  the program's standard output and error
// The status is derived afresh from these files and /proc on every query, so a service started
// by one process can be queried and stopped from another. Start and stop of one service are
// serialised across processes with a lock file. Safe from any thread.
#include "platform/ServiceManager.h"

#include <filesystem>
#include <functional>

namespace zarv::platform::standin {

class CServiceDatabase : public IServiceManager, public std::enable_shared_from_this<CServiceDatabase> {
public:
    explicit CServiceDatabase(std::filesystem::path dir);

    uint32_t OpenService(const std::wstring& name, std::shared_ptr<IServiceHandle>& handle) override;
    uint32_t CreateService(const ServiceConfig& config) override;
    uint32_t DeleteService(const std::wstring& name) override;
    uint32_t SetDescription(const std::wstring& name, const std::wstring& description) override;

    // Used by the handles.
    uint32_t QueryStatus(const std::string& key, ServiceStatus& status);
    uint32_t Start(const std::string& key);
    uint32_t ControlStop(const std::string& key, ServiceStatus& status);

    const std::filesystem::path& Dir() const { return dir_; }

private:
    uint32_t LoadConfig(const std::string& key, ServiceConfig& config);
    uint32_t QueryLocked(const std::string& key, const ServiceConfig& config, ServiceStatus& status);

    // Loads the registration, takes the service's lock, queries the status and runs `action`
    // with them while the lock is held. Errors of the first steps are returned as they are.
    using LockedAction =
        std::function<uint32_t(const ServiceConfig&, const std::filesystem::path& folder, ServiceStatus&)>;
    uint32_t UnderLock(const std::string& key, ServiceStatus& status, const LockedAction& action);

    const std::filesystem::path dir_;
};

// Default location of the database: <machine root>/var/lib/zarv-platform/services.
std::filesystem::path DefaultServiceDatabaseDir();

} // namespace zarv::platform::standin
