/*
 * Keeps the severity and message of each record reaching the Boost.Log core, through a sink the
 * constructor adds and the destructor removes. The backend and the recorder share one Collected by
 * shared_ptr. Queries take a copy under its lock, so they can run while other threads still log.
 */
#include "support/LogRecorder.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <algorithm>
#include <mutex>

namespace zarv::test {

namespace blog = boost::log;

namespace {

// What the sink fills. Shared with the sink: a thread that is inside the logging core while the
// recorder goes may still hand it a record.
struct Collected {
    std::mutex lock; // guards records
    std::vector<LogRecord> records;
};

// Records that reach the logging core directly.
class CollectingBackend : public blog::sinks::basic_sink_backend<blog::sinks::synchronized_feeding> {
public:
    // Holding its own reference keeps Collected alive for as long as the core keeps the backend.
    explicit CollectingBackend(std::shared_ptr<Collected> into) : into_(std::move(into)) {}
    void consume(const blog::record_view& rec)
    {
        // A record lacking a Message or Severity attribute keeps an empty message or info.
        LogRecord r{log::info, {}};
        if (auto msg = blog::extract<std::string>("Message", rec))
            r.message = *msg;
        if (auto sev = blog::extract<log::Severity>("Severity", rec))
            r.severity = *sev;
        std::lock_guard<std::mutex> g(into_->lock);
        into_->records.push_back(r);
    }

private:
    std::shared_ptr<Collected> into_;
};

} // namespace

struct LogRecorder::Impl {
    std::shared_ptr<Collected> collected = std::make_shared<Collected>();
    boost::shared_ptr<blog::sinks::synchronous_sink<CollectingBackend>> sink;
};

LogRecorder::LogRecorder() : impl_(std::make_unique<Impl>())
{
    impl_->sink = boost::make_shared<blog::sinks::synchronous_sink<CollectingBackend>>(
        boost::make_shared<CollectingBackend>(impl_->collected));
    blog::core::get()->add_sink(impl_->sink);
}

LogRecorder::~LogRecorder()
{
    blog::core::get()->remove_sink(impl_->sink);
}

std::vector<LogRecord> LogRecorder::Records() const
{
    // A copy is returned so callers read it without holding the lock.
    std::lock_guard<std::mutex> g(impl_->collected->lock);
    return impl_->collected->records;
}

std::vector<std::string> LogRecorder::Messages() const
{
    std::vector<std::string> out;
    for (const auto& r : Records())
        out.push_back(r.message);
    return out;
}

bool LogRecorder::Contains(log::Severity severity, const std::string& message) const
{
    const auto all = Records();
    // Severity and message must both be equal; records stay in the order they arrived.
    return std::find(all.begin(), all.end(), LogRecord{severity, message}) != all.end();
}

bool LogRecorder::ContainsPrefix(const std::string& prefix) const
{
    const auto all = Records();
    // Matches only at position 0, so the prefix must start the message.
    return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) { return r.message.rfind(prefix, 0) == 0; });
}

void LogRecorder::Clear()
{
    std::lock_guard<std::mutex> g(impl_->collected->lock);
    impl_->collected->records.clear();
}

} // namespace zarv::test

// Gives gtest readable "[severity] message" text when a comparison fails.
std::ostream& operator<<(std::ostream& os, const zarv::test::LogRecord& r)
{
    return os << "[" << zarv::log::SeverityName(r.severity) << "] " << r.message;
}
