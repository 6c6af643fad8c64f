/*
 * Connects the Boost.Log core to a single CLogFileSink behind a synchronous frontend. InitLogging
 * builds the backend first, then swaps out earlier sinks and installs the global attributes, the
 * formatter and the exception suppressors. The TimeStamp attribute and the choice of day file both
 * come from LocalNow, so they follow the same clock. Every set-up and shut-down entry point takes
 * g_setupMutex, so their steps on the core never interleave.
 */
#include "common/config/Logging.h"

#include "common/config/LogFileSink.h"
#include "platform/Machine.h"
#include "platform/ProcessIds.h"
#include "platform/TextConv.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/exception_handler.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace zarv::log {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;
namespace bl = boost::log;

namespace {

using FileSink = bl::sinks::synchronous_sink<CLogFileSink>;

// Guards g_sink and the order of set-up and shut-down steps on the core.
std::mutex g_setupMutex;
boost::shared_ptr<FileSink> g_sink;
// A sink that takes nothing: while it is there the core's console fallback stays silent.
boost::shared_ptr<bl::sinks::sink> g_nullSink;

std::atomic<detail::ClockFn> g_clock{nullptr};

pt::ptime LocalNow()
{
    // With no test clock installed, records use the system's local time.
    detail::ClockFn clock = g_clock.load(std::memory_order_relaxed);
    if (clock == nullptr)
        return pt::microsec_clock::local_time();
    const std::int64_t us = clock();
    std::int64_t seconds = us / 1000000;
    std::int64_t fraction = us % 1000000;
    // The division truncates towards zero. For example, -1 µs gives seconds 0 and fraction -1,
    // which is adjusted to seconds -1 and fraction 999999, that is 23:59:59.999999 UTC on
    // 1969-12-31.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const pt::ptime utc = pt::from_time_t(static_cast<std::time_t>(seconds)) + pt::microseconds(fraction);
    // A test clock is converted to local time through the C library's time zone, like the system
    // clock, so day boundaries match.
    return boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(utc);
}

// "[2018-05-02 14:03:07.123456 name 0x00001234 0x00001235 info] message\n"
void FormatLine(const bl::record_view& rec, bl::formatting_ostream& out)
{
    char head[96];
    // Starts at 1 to count the '[' already in place.
    int n = 1;
    head[0] = '[';
    // A missing or special (not-a-date-time) stamp leaves the head as just "[".
    if (auto ts = bl::extract<pt::ptime>("TimeStamp", rec); ts && !ts->is_special()) {
        const auto ymd = ts->date().year_month_day();
        const pt::time_duration tod = ts->time_of_day();
        // The stamp is 26 characters, well within the 96-byte buffer, so the count snprintf
        // returns is what it wrote.
        n += std::snprintf(head + n, sizeof head - n, "%04d-%02d-%02d %02d:%02d:%02d.%06d",
                           static_cast<int>(ymd.year), static_cast<int>(ymd.month), static_cast<int>(ymd.day),
                           static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                           static_cast<int>(tod.seconds()), static_cast<int>(tod.total_microseconds() % 1000000));
    }
    out.write(head, n);
    if (auto process = bl::extract<std::string>("Process", rec))
        out << ' ' << *process;
    const auto pid = bl::extract<std::uint32_t>("ProcessID", rec);
    const auto tid = bl::extract<std::uint32_t>("ThreadID", rec);
    const auto sev = bl::extract<Severity>("Severity", rec);
    // A missing ID prints as 0x00000000 and a missing severity as "unknown". A pid of 4660 prints
    // as 0x00001234.
    n = std::snprintf(head, sizeof head, " 0x%08x 0x%08x %s] ", pid ? *pid : 0u, tid ? *tid : 0u,
                      sev ? SeverityName(*sev) : "unknown");
    out.write(head, n);
    if (auto message = bl::extract<std::string>("Message", rec))
        out << *message;
    out << '\n';
}

void RemoveSinks()
{
    // The sinks are detached before Close, so no new record can reach the backend once its file is
    // closed.
    bl::core::get()->remove_all_sinks();
    // With no sinks left, the core falls back to its default console output unless logging is
    // disabled.
    g_nullSink.reset();
    if (g_sink) {
        // Waits for a record being written and closes the file, which applies retention.
        g_sink->locked_backend()->Close();
        g_sink.reset();
    }
}

} // namespace

void InitLogging(const std::wstring& folder)
{
    std::lock_guard<std::mutex> lock(g_setupMutex);
    auto core = bl::core::get();

    // Opening the file now makes a folder or file that cannot be created fail here, loudly (and
    // leaves a sink set up earlier in place).
    auto backend = boost::make_shared<CLogFileSink>(fs::path(text::WideToUtf8(folder)), LogFileLimits{}, LocalNow());
    // Only after the new backend has opened are the old sinks removed. A throw above leaves the
    // previous set-up working.
    RemoveSinks();

    bl::attribute_set globals;
    globals.insert("LineID", bl::attributes::counter<unsigned int>(1));
    // Evaluated for each record, so the file the sink picks follows LocalNow.
    globals.insert("TimeStamp", bl::attributes::make_function(&LocalNow));
    globals.insert("ProcessID", bl::attributes::make_constant(platform::CurrentProcessId()));
    // Evaluated on the logging thread for each record.
    globals.insert("ThreadID", bl::attributes::make_function(&platform::CurrentThreadId));
    globals.insert("Process", bl::attributes::make_constant(
                                  fs::path(text::WideToUtf8(platform::ModulePath())).filename().string()));
    core->set_global_attributes(globals);

    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(&FormatLine);
    // A failing sink must never take the program down; the record is lost instead.
    sink->set_exception_handler(bl::make_exception_suppressor());
    // Also covers failures in attributes and filters, outside the sink.
    core->set_exception_handler(bl::make_exception_suppressor());

    // No filter until the settings say otherwise: trace and debug pass.
    SetLowestEnabled(trace);
    core->reset_filter();
    core->add_sink(sink);
    // Undoes an earlier DiscardLogging.
    core->set_logging_enabled(true);
    g_sink = sink;
}

void SetLogFilter(bool logDebug)
{
    const Severity min = logDebug ? debug : info;
    std::lock_guard<std::mutex> lock(g_setupMutex);
    SetLowestEnabled(min);
    // A record without a Severity attribute is rejected.
    bl::core::get()->set_filter([min](const bl::attribute_value_set& values) {
        auto sev = bl::extract<Severity>("Severity", values);
        return sev && *sev >= min;
    });
}

void DiscardRecords()
{
    std::lock_guard<std::mutex> lock(g_setupMutex);
    // A second call adds no further sink.
    if (g_nullSink)
        return;
    auto sink = boost::make_shared<bl::sinks::synchronous_sink<bl::sinks::text_ostream_backend>>();
    // It rejects every record, yet its presence keeps the core from using its default console
    // output.
    sink->set_filter([](const bl::attribute_value_set&) { return false; });
    g_nullSink = sink;
    bl::core::get()->add_sink(sink);
}

void ShutdownLogging()
{
    std::lock_guard<std::mutex> lock(g_setupMutex);
    RemoveSinks();
}

void DiscardLogging()
{
    std::lock_guard<std::mutex> lock(g_setupMutex);
    RemoveSinks();
    // Records are dropped at the core, before any sink. InitLogging switches logging back on.
    bl::core::get()->set_logging_enabled(false);
}

namespace detail {
void SetClockForTest(ClockFn clock)
{
    // Read by the next call to LocalNow, which affects both record stamps and the choice of file.
    g_clock.store(clock);
}
} // namespace detail

} // namespace zarv::log
