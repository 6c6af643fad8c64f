#pragma once
// Ends what a failed test left running of an installed service: the process its stand-in
// record names, and only while that pid still has the recorded start time (never a reused pid).
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/ServiceRecords.h"
#include "support/TestFiles.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zarv::test {

inline void KillRecordedService(const std::string& key)
{
    namespace standin = zarv::platform::standin;
    const std::string record = ReadFileText(standin::DefaultServiceDatabaseDir() / key / "pid");
    if (const auto rec = standin::ParseProcessRecord(record)) {
        const std::string stat = ReadFileText("/proc/" + std::to_string(rec->pid) + "/stat");
        char state = 0;
        uint64_t start = 0;
        if (standin::ParseProcStat(stat, state, start) && start == rec->startTime)
            ::kill(static_cast<pid_t>(rec->pid), SIGKILL);
    }
}

} // namespace zarv::test
