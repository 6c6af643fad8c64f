#pragma once
// Process-wide logging shared by both programs: daily files in one folder, one line per record.
// Safe from any thread once InitLogging has run. Records are written with ZLOG from
// platform/Log.h, included here for the code that logs.
#include "platform/Log.h"

#include <cstdint>
#include <string>

namespace zarv::log {

// Sets up the file sink in `folder` (created with its parents if missing). Throws on failure.
void InitLogging(const std::wstring& folder);

// For a program that has no log folder: records go nowhere (not to the console either) until
// InitLogging runs. Sinks added by others stay.
void DiscardRecords();

// true: debug and above pass; false: info and above pass. Until the first call every record passes.
void SetLogFilter(bool logDebug);

// Removes every sink, closing the current file. Called once before the program exits.
void ShutdownLogging();

// Drops every record until the next InitLogging: for a program whose log folder cannot be
// made, whose records would otherwise reach its console through the library's default sink.
void DiscardLogging();

namespace detail {
// Microseconds since 1970-01-01 00:00:00 UTC.
using ClockFn = std::int64_t (*)();
// Replaces the clock that stamps records and picks the day's file (tests use it to cross
// midnight); nullptr restores the system clock.
void SetClockForTest(ClockFn clock);
} // namespace detail

} // namespace zarv::log
