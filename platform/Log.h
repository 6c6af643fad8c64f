#pragma once
// The logging front end: severities, the record stream and the filter test. It sits at the
// bottom so that every layer, platform facilities included, can log its own failures; where
// the records go (files, retention, the filter's setting) is set up by common/config/Logging.h.
// Safe from any thread.
//
//   ZLOG(info) << "Loading config file : " << path;
//
// A record whose severity does not pass the current filter is dropped before its message is
// composed (the stream operands are not evaluated).
#include <sstream>
#include <string>

namespace zarv::log {

enum Severity { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// The word printed for a severity ("trace" .. "fatal").
const char* SeverityName(Severity s);

// Whether a record of this severity would currently be written.
bool IsEnabled(Severity s);

// The lowest severity IsEnabled lets pass; every record passes until it is first set.
void SetLowestEnabled(Severity s);

// Hands a finished message to the logging core.
void Write(Severity s, const std::string& message);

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
