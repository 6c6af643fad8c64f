#pragma once
// Process-wide logging shared by both programs: daily files in one folder, one line per record.
// Safe from any thread once InitLogging has run.
//
//   ZLOG(info) << "Loading config file : " << path;
//
// A record whose severity does not pass the current filter is dropped before its message is
// composed (the stream operands are not evaluated).
#include <cstdint>
#include <sstream>
#include <string>

namespace zarv::log {

enum Severity { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// The word printed for a severity ("trace" .. "fatal").
const char* SeverityName(Severity s);

// Sets up the file sink in `folder` (created with its parents if missing). Throws on failure.
void InitLogging(const std::wstring& folder);

// true: debug and above pass; false: info and above pass. Until the first call every record passes.
void SetLogFilter(bool logDebug);

// Removes every sink, closing the current file. Called once before the program exits.
void ShutdownLogging();

// Whether a record of this severity would currently be written.
bool IsEnabled(Severity s);

// Hands a finished message to the logging core.
void Write(Severity s, const std::string& message);

namespace detail {
// Microseconds since 1970-01-01 00:00:00 UTC.
using ClockFn = std::int64_t (*)();
// Replaces the clock that stamps records and picks the day's file (tests use it to cross
// midnight); nullptr restores the system clock.
void SetClockForTest(ClockFn clock);
} // namespace detail

// Collects one record's message and writes it when destroyed.
class RecordStream {
public:
    explicit RecordStream(Severity s) : severity_(s) {}
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    ~RecordStream() { Write(severity_, stream_.str()); }
    std::ostream& stream() { return stream_; }

private:
    Severity severity_;
    std::ostringstream stream_;
};

} // namespace zarv::log

// The loop runs its body at most once; unlike an if/else it cannot capture a caller's else.
#define ZLOG(sev)                                                                         \
    for (bool zlogOnce_ = ::zarv::log::IsEnabled(::zarv::log::sev); zlogOnce_; zlogOnce_ = false) \
        ::zarv::log::RecordStream(::zarv::log::sev).stream()
