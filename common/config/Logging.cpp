#include "common/config/Logging.h"

#include <atomic>
#include <iostream>

// Interim implementation: records go to standard error until the file sink lands.
namespace zarv::log {
namespace {
std::atomic<int> g_minSeverity{trace};
}

const char* SeverityName(Severity s)
{
    static const char* const names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    return (s >= trace && s <= fatal) ? names[s] : "unknown";
}

void InitLogging(const std::wstring&) {}
void SetLogFilter(bool logDebug) { g_minSeverity = logDebug ? debug : info; }
void ShutdownLogging() {}
bool IsEnabled(Severity s) { return s >= g_minSeverity.load(std::memory_order_relaxed); }
void Write(Severity s, const std::string& message) { std::cerr << "[" << SeverityName(s) << "] " << message << "\n"; }

} // namespace zarv::log
