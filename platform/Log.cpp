#include "platform/Log.h"

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <atomic>

namespace zarv::log {

namespace bl = boost::log;

namespace {

// Lowest severity written; mirrors the core's filter so ZLOG can skip composing a message.
std::atomic<int> g_lowestEnabled{trace};

// One logger for the process; never destroyed, so records from static destructors are safe.
bl::sources::severity_logger_mt<Severity>& Logger()
{
    static auto* logger = new bl::sources::severity_logger_mt<Severity>();
    return *logger;
}

} // namespace

const char* SeverityName(Severity s)
{
    static const char* const names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    return (s >= trace && s <= fatal) ? names[s] : "unknown";
}

bool IsEnabled(Severity s)
{
    return s >= g_lowestEnabled.load(std::memory_order_relaxed);
}

void SetLowestEnabled(Severity s)
{
    g_lowestEnabled.store(s);
}

void Write(Severity s, const std::string& message)
{
    auto& logger = Logger();
    bl::record rec = logger.open_record(bl::keywords::severity = s);
    if (!rec)
        return;
    {
        bl::record_ostream stream(rec);
        stream << message;
    }
    logger.push_record(std::move(rec));
}

} // namespace zarv::log
