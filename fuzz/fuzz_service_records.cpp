// Feeds arbitrary text to every record parser of the stand-in service database: a registration,
// a process record, an exit record, a /proc stat line and a service's own status record. What
// is accepted must keep the rules of its format and read back the same after being written, and
// the status derived from it must be a state of the service manager.
#include "fuzz/FuzzCheck.h"
#include "platform/TextConv.h"
#include "platform/standin/ServiceRecords.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace zarv::platform;
using namespace zarv::platform::standin;
using zarv::fuzz::Check;

namespace {

bool SameConfig(const ServiceConfig& a, const ServiceConfig& b)
{
    return a.name == b.name && a.displayName == b.displayName && a.argv == b.argv && a.readiness == b.readiness &&
           a.startWaitHint == b.startWaitHint && a.stopWaitHint == b.stopWaitHint && a.description == b.description &&
           a.serviceType == b.serviceType && a.startType == b.startType;
}

bool SameStatus(const ServiceStatus& a, const ServiceStatus& b)
{
    return a.serviceType == b.serviceType && a.currentState == b.currentState &&
           a.controlsAccepted == b.controlsAccepted && a.win32ExitCode == b.win32ExitCode &&
           a.serviceSpecificExitCode == b.serviceSpecificExitCode && a.checkPoint == b.checkPoint &&
           a.waitHint == b.waitHint;
}

void CheckState(const ServiceStatus& s)
{
    Check(s.currentState >= kServiceStopped && s.currentState <= kServiceRunning);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    ServiceConfig config;
    const bool haveConfig = ParseServiceConfig(text, config);
    if (haveConfig) {
        Check(!config.name.empty() && !config.argv.empty());
        ServiceConfig again;
        Check(ParseServiceConfig(FormatServiceConfig(config), again));
        ServiceConfig third;
        Check(ParseServiceConfig(FormatServiceConfig(again), third) && SameConfig(again, third));
    }

    const auto process = ParseProcessRecord(text);
    if (process) {
        Check(process->pid != 0);
        const auto back = ParseProcessRecord(FormatProcessRecord(*process));
        // A supervisor pid of 0 means none: its start time is not written back.
        Check(back && back->pid == process->pid && back->startTime == process->startTime &&
              back->supervisorPid == process->supervisorPid &&
              (process->supervisorPid == 0 || back->supervisorStartTime == process->supervisorStartTime));
    }

    const auto exit = ParseExitRecord(text);

    char state = 0;
    uint64_t startTime = 0;
    ParseProcStat(text, state, startTime);

    const auto status = ParseStatusRecord(text);
    if (status) {
        Check(status->pid != 0 && text.back() == '\n');
        CheckState(status->status);
        const auto back = ParseStatusRecord(FormatStatusRecord(*status));
        Check(back && back->pid == status->pid && back->startTime == status->startTime &&
              SameStatus(back->status, status->status));
    }

    // Every combination of what was read gives a state, whichever readiness the service has.
    for (const char* readiness : {"process", "reported", "socket:/run/x.sock"}) {
        ServiceConfig c = haveConfig ? config : ServiceConfig{};
        c.readiness = readiness;
        for (int bits = 0; bits < 8; ++bits) {
            ProcessFacts facts;
            facts.process = process ? process : ProcessRecord{1, 1};
            facts.alive = bits & 1;
            facts.stopRequested = bits & 2;
            facts.ready = bits & 4;
            facts.exit = exit;
            const std::optional<ServiceStatus> reported =
                status ? std::optional<ServiceStatus>(status->status) : std::nullopt;
            const ServiceStatus s = DeriveServiceStatus(facts, c, reported);
            CheckState(s);
            // Only a live process is anything but stopped; a stopped service accepts nothing.
            Check(facts.alive || s.currentState == kServiceStopped);
            Check(s.currentState != kServiceStopped || s.controlsAccepted == 0);
        }
    }

    const std::string key = ServiceKey(zarv::text::Utf8ToWide(text));
    if (!key.empty()) {
        Check(key.size() <= 200 && key != "." && key != "..");
        for (char ch : key)
            Check((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-');
    }
    return 0;
}
