#pragma once
// The text records of the stand-in service database and the derivation of a service's status
// from what can be observed about its process. Pure functions, safe from any thread.
#include "platform/ServiceManager.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zarv::platform::standin {

// The registration file: one "key=value" per line; "arg=" lines in order form the command line.
std::string FormatServiceConfig(const ServiceConfig& config);
// False when a required key is missing or a number is malformed.
bool ParseServiceConfig(const std::string& text, ServiceConfig& config);

// "<pid> <start time> [<supervisor pid> <supervisor start time>]": the process a start
// created, with its kernel start time so that a reused process id is not mistaken for the
// service, and the supervisor that records how it ends.
struct ProcessRecord {
    uint32_t pid = 0;
    uint64_t startTime = 0;
    uint32_t supervisorPid = 0;
    uint64_t supervisorStartTime = 0;
};
std::string FormatProcessRecord(const ProcessRecord& record);
std::optional<ProcessRecord> ParseProcessRecord(const std::string& text);

// "<pid> exited <code>" or "<pid> signaled <signal>", written by the supervisor when the
// service's process ended.
struct ExitRecord {
    uint32_t pid = 0;
    bool signaled = false;
    int value = 0;
};
std::optional<ExitRecord> ParseExitRecord(const std::string& text);

// The state letter and start time (clock ticks since boot) of a /proc/<pid>/stat line.
bool ParseProcStat(const std::string& text, char& state, uint64_t& startTime);

// "<pid> <start time> <type> <state> <controls accepted> <exit code> <service exit code>
// <check point> <wait hint>\n": the status a service with readiness "reported" last reported
// about itself, naming its own process so that a record left by an earlier run is not taken
// for the current one. A record without its final newline or with a state other than 1..4 is
// rejected (a torn or foreign write).
struct StatusRecord {
    uint32_t pid = 0;
    uint64_t startTime = 0;
    ServiceStatus status;
};
std::string FormatStatusRecord(const StatusRecord& record);
std::optional<StatusRecord> ParseStatusRecord(const std::string& text);

// Everything known about a service's process at one moment.
struct ProcessFacts {
    std::optional<ProcessRecord> process; // from the last start, if any
    bool alive = false;                   // that very process still runs (not a zombie), or it
                                          // ended and its supervisor has not yet recorded how
    bool stopRequested = false;           // the stop control was sent to that process
    bool ready = false;                   // its readiness condition holds
    std::optional<ServiceStatus> reported; // readiness "reported": that process's own last report
    std::optional<ExitRecord> exit;       // how it ended, when it did and the record is its own
};

// Status of a service from its facts: stop pending while a stopped-for process still runs,
// start pending until ready, running when ready, stopped otherwise (exit code 0 after a requested
// stop or a clean exit, 1066 with the program's own code for a non-zero exit, 1067 for a crash).
// With readiness "reported" the process's own report decides while it runs: nothing reported is
// start pending accepting no controls, a report of stopped is still stop pending until the
// process has ended, and the exit code it reported with stopped is kept after a clean exit.
ServiceStatus DeriveServiceStatus(const ProcessFacts& facts, const ServiceConfig& config);

// Lower-case storage key of a service name; empty when the name cannot name a service
// (empty, too long, or characters other than letters, digits, ".", "_", "-").
std::string ServiceKey(const std::wstring& name);

} // namespace zarv::platform::standin
