#pragma once
// The log's file policy as a sink backend: one file per local day named "YYYY-MM-DD.log" in the
// log folder, always opened for appending, so a restart, a second program or a rotation on the
// same day continue the day's file. The file is rotated at local midnight and after
// rotationSize bytes written to it; every rotation and the final Close apply the retention
// limits to the folder. Each line is appended with a single write and reaches the operating
// system before the call returns.
//
// Not synchronised itself: the synchronous sink frontend (or a single test thread) serialises
// every call.
#include "common/config/LogRetention.h"
#include "platform/AppendFile.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zarv::log {

class CLogFileSink
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
public:
    // Creates the folder with its parents and opens the file of `now`'s date. Throws
    // std::runtime_error when either fails.
    CLogFileSink(std::filesystem::path folder, LogFileLimits limits, const boost::posix_time::ptime& now);
    ~CLogFileSink();

    // Appends one finished line stamped with the local time `time`, switching files first when
    // the time lies on another day. A line that cannot be written is dropped; the file is tried
    // again with the next one.
    void Append(const boost::posix_time::ptime& time, const std::string& line);

    // Sink interface: the record's "TimeStamp" decides the file.
    void consume(const boost::log::record_view& rec, const string_type& line);

    // Closes the current file and applies retention. The next line opens its day's file again.
    void Close();

    // Name of the file being written (empty while none is open).
    std::string CurrentName() const;

private:
    bool Open(const boost::posix_time::ptime& time, std::string& error);
    void CloseAndRetain(const std::string& nextName);

    std::filesystem::path folder_;
    LogFileLimits limits_;
    platform::CAppendFile file_;
    std::string name_;                        // the open file's name, empty when closed
    boost::posix_time::ptime dayStart_;       // local midnight that began the open file's day
    boost::posix_time::ptime nextMidnight_;   // local midnight that ends it
    std::uint64_t written_ = 0;               // bytes appended since the file was opened
};

// "YYYY-MM-DD.log" for the date of a local time.
std::string LogFileNameFor(const boost::posix_time::ptime& time);

} // namespace zarv::log
