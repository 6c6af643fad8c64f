/*
 * Keeps each service as a folder under one directory. The folder holds a "config" registration, a
 * "lock" file and, once a program has run, small records of its process, exit, stop request,
 * readiness and reported status. Nothing is cached: every status is derived afresh from these
 * files and from /proc, and a process is identified by pid and start time so that a reused pid is
 * not mistaken for it. Start and stop run under the folder's exclusive lock through UnderLock.
 * Handles keep the database alive, so it must already be owned by a shared_ptr when OpenService
 * runs.
 */
#include "platform/standin/ServiceDatabase.h"

#include "platform/AtomicFile.h"
#include "platform/Machine.h"
#include "platform/linux/DetachedProcess.h"
#include "platform/linux/ServiceHost.h"
#include "platform/linux/SmallFile.h"
#include "platform/linux/UniqueFd.h"
#include "platform/standin/ServiceRecords.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarv::platform::standin {

namespace fs = std::filesystem;

namespace {

// Gives an empty optional for a missing or unreadable file, which callers treat as no record.
std::optional<std::string> ReadText(const fs::path& path)
{
    std::string text;
    if (!linuxos::ReadSmallFile(path, text))
        return std::nullopt;
    return text;
}

// The outcome is ignored: a marker that could not be written simply reads as absent later.
void WriteRecord(const fs::path& path, const std::string& content)
{
    std::string error;
    WriteFileAtomically(path, content, error);
}

// Holds an exclusive lock on a service's lock file for the life of the object.
class ServiceLock {
public:
    // An flock lock belongs to the open file, so it lasts until fd_ is closed along with this
    // object; a wait interrupted by a signal is retried.
    explicit ServiceLock(const fs::path& folder)
        : fd_(::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_) {
            while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }

private:
    linuxos::UniqueFd fd_; // closing it releases the lock
};

// The start time in /proc/<pid>/stat must equal the recorded one, so a new process that reuses the
// pid is not taken for the old one. Zombie and dead states count as gone, and pid 0 is never
// alive.
bool ProcessAlive(uint32_t pid, uint64_t startTime)
{
    if (pid == 0)
        return false;
    const auto stat = ReadText(fs::path("/proc") / std::to_string(pid) / "stat");
    char state = 0;
    uint64_t start = 0;
    if (!stat || !ParseProcStat(*stat, state, start))
        return false;
    return start == startTime && state != 'Z' && state != 'X' && state != 'x';
}

// Returns 0 when the process has already gone or its stat cannot be parsed.
uint64_t StartTimeOf(uint32_t pid)
{
    char state = 0;
    uint64_t start = 0;
    if (const auto stat = ReadText(fs::path("/proc") / std::to_string(pid) / "stat"))
        ParseProcStat(*stat, state, start);
    return start;
}

// The socket is non-blocking, so only a connect that succeeds at once counts as ready. A path too
// long for sun_path with its terminator is refused.
bool SocketAccepts(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    path.copy(addr.sun_path, path.size());
    const linuxos::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    return fd && ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// A value the registration file can hold on its line.
bool OneLine(const std::wstring& value)
{
    return value.find(L'\n') == std::wstring::npos && value.find(L'\r') == std::wstring::npos &&
           value.find(L'\0') == std::wstring::npos;
}

// Forwards each call with the service's key and keeps the database alive for as long as the handle
// exists.
class CServiceDatabaseHandle : public IServiceHandle {
public:
    CServiceDatabaseHandle(std::shared_ptr<CServiceDatabase> db, std::string key) : db_(std::move(db)), key_(std::move(key)) {}
    uint32_t QueryStatus(ServiceStatus& status) override { return db_->QueryStatus(key_, status); }
    uint32_t Start() override { return db_->Start(key_); }
    uint32_t ControlStop(ServiceStatus& status) override { return db_->ControlStop(key_, status); }

private:
    std::shared_ptr<CServiceDatabase> db_;
    const std::string key_;
};

} // namespace

fs::path DefaultServiceDatabaseDir()
{
    return PlatformStateDir() / "services";
}

CServiceDatabase::CServiceDatabase(fs::path dir) : dir_(std::move(dir)) {}

uint32_t CServiceDatabase::OpenService(const std::wstring& name, std::shared_ptr<IServiceHandle>& handle)
{
    const std::string key = ServiceKey(name);
    if (key.empty())
        return kErrorInvalidName;
    ServiceConfig config;
    if (const uint32_t err = LoadConfig(key, config))
        return err;
    handle = std::make_shared<CServiceDatabaseHandle>(shared_from_this(), key);
    return 0;
}

uint32_t CServiceDatabase::CreateService(const ServiceConfig& config)
{
    const std::string key = ServiceKey(config.name);
    if (key.empty())
        return kErrorInvalidName;
    // The program must be an absolute path, and no argument may hold a newline or zero character,
    // so every value fits on its line of the registration.
    if (config.argv.empty() || config.argv[0].empty() || config.argv[0][0] != '/')
        return kErrorInvalidParameter;
    for (const auto& a : config.argv) {
        if (a.find('\n') != std::string::npos || a.find('\0') != std::string::npos)
            return kErrorInvalidParameter;
    }
    if (!OneLine(config.description) || !OneLine(config.displayName))
        return kErrorInvalidParameter;
    const fs::path folder = dir_ / key;
    std::error_code ec;
    // Only a config file marks an existing service, so a folder left behind by an earlier removal
    // can be registered again.
    if (fs::exists(folder / "config", ec))
        return kErrorServiceExists;
    fs::create_directories(folder, ec);
    std::string error;
    if (ec || !WriteFileAtomically(folder / "config", FormatServiceConfig(config), error))
        return kErrorAccessDenied;
    return 0;
}

uint32_t CServiceDatabase::DeleteService(const std::wstring& name)
{
    const std::string key = ServiceKey(name);
    if (key.empty())
        return kErrorInvalidName;
    const fs::path folder = dir_ / key;
    {
        ServiceConfig config;
        if (const uint32_t err = LoadConfig(key, config))
            return err;
        ServiceLock lock(folder);
        ServiceStatus status;
        if (const uint32_t err = QueryLocked(key, config, status))
            return err;
        if (status.currentState != kServiceStopped)
            return kErrorServiceAlreadyRunning;
        // The registration goes first so a half-removed folder never looks like a service.
        std::error_code ec;
        fs::remove(folder / "config", ec);
        if (ec)
            return kErrorAccessDenied;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}

uint32_t CServiceDatabase::SetDescription(const std::wstring& name, const std::wstring& description)
{
    const std::string key = ServiceKey(name);
    if (key.empty())
        return kErrorInvalidName;
    if (!OneLine(description))
        return kErrorInvalidParameter;
    const fs::path folder = dir_ / key;
    // The config is read again under the lock, so a change made meanwhile by another writer is
    // kept in the rewrite.
    ServiceLock lock(folder);
    ServiceConfig config;
    if (const uint32_t err = LoadConfig(key, config))
        return err;
    config.description = description;
    std::string error;
    if (!WriteFileAtomically(folder / "config", FormatServiceConfig(config), error))
        return kErrorAccessDenied;
    return 0;
}

uint32_t CServiceDatabase::LoadConfig(const std::string& key, ServiceConfig& config)
{
    const auto text = ReadText(dir_ / key / "config");
    if (!text || !ParseServiceConfig(*text, config))
        return kErrorServiceDoesNotExist;
    return 0;
}

uint32_t CServiceDatabase::QueryStatus(const std::string& key, ServiceStatus& status)
{
    ServiceConfig config;
    if (const uint32_t err = LoadConfig(key, config))
        return err;
    return QueryLocked(key, config, status);
}

// Builds the facts that DeriveServiceStatus turns into a status; with no pid record the facts stay
// empty. Stop, ready and status records count only when they name this pid and start time, and an
// exit record only when it names this pid.
uint32_t CServiceDatabase::QueryLocked(const std::string& key, const ServiceConfig& config, ServiceStatus& status)
{
    const fs::path folder = dir_ / key;
    ProcessFacts facts;
    if (const auto text = ReadText(folder / "pid"))
        facts.process = ParseProcessRecord(*text);
    if (facts.process) {
        const uint32_t pid = facts.process->pid;
        const auto MarkerIsOurs = [&](const char* name) {
            const auto text = ReadText(folder / name);
            const auto rec = text ? ParseProcessRecord(*text) : std::nullopt;
            return rec && rec->pid == pid && rec->startTime == facts.process->startTime;
        };
        facts.stopRequested = MarkerIsOurs("stop");
        if (const auto text = ReadText(folder / "exit")) {
            facts.exit = ParseExitRecord(*text);
            if (facts.exit && facts.exit->pid != pid)
                facts.exit.reset();
        }
        // Until the supervisor has written how the program ended, the service is not yet
        // stopped: whoever waits for the stop then finds the record in place.
        facts.alive = ProcessAlive(pid, facts.process->startTime) ||
                      (!facts.exit && ProcessAlive(facts.process->supervisorPid, facts.process->supervisorStartTime));
        if (config.readiness == "reported") {
            // The program's own report, once it names this very process.
            const auto text = ReadText(folder / "status");
            const auto rec = text ? ParseStatusRecord(*text) : std::nullopt;
            if (rec && rec->pid == pid && rec->startTime == facts.process->startTime)
                facts.reported = rec->status;
        } else if (facts.alive && !facts.stopRequested) {
            // This is a prefix test: for "socket:/run/x.sock" the probe connects to "/run/x.sock".
            // Any readiness other than "reported" or a socket counts the process ready once it is
            // alive and has not been asked to stop.
            if (config.readiness.rfind("socket:", 0) == 0) {
                // Once seen ready, the process stays ready: later queries skip the probe.
                facts.ready = MarkerIsOurs("ready");
                if (!facts.ready && SocketAccepts(config.readiness.substr(7))) {
                    facts.ready = true;
                    WriteRecord(folder / "ready", FormatProcessRecord(*facts.process));
                }
            } else {
                facts.ready = true;
            }
        }
    }
    status = DeriveServiceStatus(facts, config);
    return 0;
}

// The registration is loaded before the lock is taken, and the status handed to the action is
// queried under the lock. The action may update that status, which is how ControlStop returns its
// final one.
uint32_t CServiceDatabase::UnderLock(const std::string& key, ServiceStatus& status, const LockedAction& action)
{
    ServiceConfig config;
    if (const uint32_t err = LoadConfig(key, config))
        return err;
    const fs::path folder = dir_ / key;
    ServiceLock lock(folder);
    if (const uint32_t err = QueryLocked(key, config, status))
        return err;
    return action(config, folder, status);
}

uint32_t CServiceDatabase::Start(const std::string& key)
{
    ServiceStatus status;
    return UnderLock(key, status, [](const ServiceConfig& config, const fs::path& folder, ServiceStatus& current) -> uint32_t {
        if (current.currentState != kServiceStopped)
            return kErrorServiceAlreadyRunning;
        // Records of the previous run are removed first, so an exit record from an old process
        // with the same pid cannot mark the new one as ended.
        for (const char* name : {"pid", "exit", "stop", "ready", "status"}) {
            std::error_code ec;
            fs::remove(folder / name, ec);
        }
        std::vector<std::string> env;
        // A service that reports its own status is told through its environment which file to
        // write.
        if (config.readiness == "reported")
            env.push_back(std::string(kServiceStatusEnv) + "=" + (folder / "status").string());
        pid_t pid = 0, supervisor = 0;
        const int e = linuxos::SpawnDetached(config.argv, (folder / "output.log").string(), (folder / "exit").string(),
                                             pid, supervisor, env);
        if (e != 0)
            return WinErrorFromErrno(e);
        ProcessRecord record;
        record.pid = static_cast<uint32_t>(pid);
        // Start times are read right after the spawn. A supervisor pid of 0 gets start time 0,
        // which ProcessAlive never treats as alive.
        record.startTime = StartTimeOf(record.pid);
        record.supervisorPid = static_cast<uint32_t>(supervisor);
        record.supervisorStartTime = supervisor != 0 ? StartTimeOf(record.supervisorPid) : 0;
        std::string error;
        if (!WriteFileAtomically(folder / "pid", FormatProcessRecord(record), error)) {
            // Without its record the process could never be stopped through the database.
            ::kill(pid, SIGKILL);
            return kErrorAccessDenied;
        }
        return 0;
    });
}

uint32_t CServiceDatabase::ControlStop(const std::string& key, ServiceStatus& status)
{
    return UnderLock(key, status, [&](const ServiceConfig& config, const fs::path& folder, ServiceStatus& current) -> uint32_t {
        if (current.currentState == kServiceStopped)
            return kErrorServiceNotActive;
        const auto text = ReadText(folder / "pid");
        const auto record = text ? ParseProcessRecord(*text) : std::nullopt;
        if (!record)
            return kErrorServiceNotActive;
        // A stop that is already pending is only queried again, never signalled twice.
        if (current.currentState != kServiceStopPending) {
            // A service that reports its own readiness takes the stop only while it says so.
            if (config.readiness == "reported" && (current.controlsAccepted & kServiceAcceptStop) == 0)
                return kErrorServiceCannotAcceptCtrl;
            // The stop marker is written before SIGTERM, so a query made while the program shuts
            // down already sees the stop as requested.
            WriteRecord(folder / "stop", FormatProcessRecord(*record));
            // Only EPERM is an error; a process that is already gone is left for the query below
            // to report.
            if (::kill(static_cast<pid_t>(record->pid), SIGTERM) != 0 && errno == EPERM)
                return kErrorAccessDenied;
        }
        // Refreshes the caller's status, through UnderLock's reference, after the signal.
        return QueryLocked(key, config, current);
    });
}

} // namespace zarv::platform::standin
