#pragma once
// Collects the log records, severity and message apart, that reach the logging core while it
// exists, for checking exactly which records a component writes.
#include "common/config/Logging.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

struct LogRecord {
    log::Severity severity;
    std::string message;
    bool operator==(const LogRecord& o) const { return severity == o.severity && message == o.message; }
};

class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<LogRecord> Records() const;
    std::vector<std::string> Messages() const;
    bool Contains(log::Severity severity, const std::string& message) const;
    // Whether any record's message starts with the text.
    bool ContainsPrefix(const std::string& prefix) const;
    void Clear();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zarv::test

// Readable failure output.
std::ostream& operator<<(std::ostream& os, const zarv::test::LogRecord& r);
