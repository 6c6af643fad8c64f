/*
 * Gathers log records from two places while a LogCapture lives: a Boost.Log sink added to the
 * core, and standard error, whose buffer is swapped for a string stream. Records puts the sink's
 * records first, then those parsed from the captured text. Messages, Contains and ContainsPrefix
 * all work on that merged list.
 */
#include "support/LogCapture.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <sstream>

namespace zarv::testing {

namespace blog = boost::log;

namespace {

// Records that reach the logging core directly.
class CollectingBackend : public blog::sinks::basic_sink_backend<blog::sinks::synchronized_feeding> {
public:
    // The pointers lead into the owning capture's Impl, and the destructor removes the sink from
    // the core before Impl is freed.
    explicit CollectingBackend(std::vector<LogRecord>* into, std::mutex* lock) : into_(into), lock_(lock) {}
    void consume(const blog::record_view& rec)
    {
        LogRecord r{log::info, {}};
        if (auto msg = blog::extract<std::string>("Message", rec))
            r.message = *msg;
        if (auto sev = blog::extract<log::Severity>("Severity", rec))
            r.severity = *sev;
        std::lock_guard<std::mutex> g(*lock_);
        into_->push_back(r);
    }

private:
    std::vector<LogRecord>* into_;
    std::mutex* lock_;
};

} // namespace

struct LogCapture::Impl {
    std::mutex lock; // guards records
    std::vector<LogRecord> records;
    std::ostringstream err;
    std::streambuf* oldErr = nullptr;
    boost::shared_ptr<blog::sinks::synchronous_sink<CollectingBackend>> sink;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>())
{
    // rdbuf returns the previous buffer, kept so the destructor can put it back.
    impl_->oldErr = std::cerr.rdbuf(impl_->err.rdbuf());
    impl_->sink = boost::make_shared<blog::sinks::synchronous_sink<CollectingBackend>>(
        boost::make_shared<CollectingBackend>(&impl_->records, &impl_->lock));
    blog::core::get()->add_sink(impl_->sink);
}

LogCapture::~LogCapture()
{
    blog::core::get()->remove_sink(impl_->sink);
    std::cerr.rdbuf(impl_->oldErr);
}

std::vector<LogRecord> LogCapture::Records() const
{
    std::vector<LogRecord> out;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        out = impl_->records;
    }
    // Records the interim logger printed to standard error as "[severity] message".
    // A line that does not start a record continues the message before it.
    std::istringstream in(impl_->err.str());
    bool inRecord = false;
    for (std::string line; std::getline(in, line);) {
        const auto close = line.find("] ");
        // A line before any record starts is dropped; "[warning] disk full" followed by "retry
        // later" gives one warning record with message "disk full\nretry later".
        if (line.empty() || line[0] != '[' || close == std::string::npos) {
            if (inRecord)
                out.back().message += "\n" + line;
            continue;
        }
        inRecord = true;
        const std::string sev = line.substr(1, close - 1);
        // A severity name matching no level from trace to fatal leaves info.
        LogRecord r{log::info, line.substr(close + 2)};
        for (int s = log::trace; s <= log::fatal; ++s) {
            if (sev == log::SeverityName(static_cast<log::Severity>(s)))
                r.severity = static_cast<log::Severity>(s);
        }
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> LogCapture::Messages() const
{
    std::vector<std::string> out;
    for (const auto& r : Records())
        out.push_back(r.message);
    return out;
}

bool LogCapture::Contains(log::Severity severity, const std::string& message) const
{
    const auto all = Records();
    // Severity and message must both match exactly.
    return std::find(all.begin(), all.end(), LogRecord{severity, message}) != all.end();
}

bool LogCapture::ContainsPrefix(const std::string& prefix) const
{
    const auto all = Records();
    // rfind from position 0 tests only for a match at the start.
    return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) { return r.message.rfind(prefix, 0) == 0; });
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->records.clear();
    // Emptying the text too keeps cleared standard-error records from coming back at the next
    // parse.
    impl_->err.str({});
}

} // namespace zarv::testing

// Prints the same "[severity] message" form that Records parses from standard error.
std::ostream& operator<<(std::ostream& os, const zarv::testing::LogRecord& r)
{
    return os << "[" << zarv::log::SeverityName(r.severity) << "] " << r.message;
}
