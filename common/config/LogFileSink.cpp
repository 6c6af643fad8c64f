#include "common/config/LogFileSink.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zarv::log {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;

std::string LogFileNameFor(const pt::ptime& time)
{
    const auto ymd = time.date().year_month_day();
    char name[32];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", static_cast<int>(ymd.year),
                  static_cast<int>(ymd.month), static_cast<int>(ymd.day));
    return name;
}

CLogFileSink::CLogFileSink(fs::path folder, LogFileLimits limits, const pt::ptime& now)
    : folder_(std::move(folder)), limits_(limits)
{
    std::string error;
    if (!Open(now, error))
        throw std::runtime_error(error);
}

CLogFileSink::~CLogFileSink()
{
    Close();
}

bool CLogFileSink::Open(const pt::ptime& time, std::string& error)
{
    // Created on every opening, so a log folder removed while the program runs comes back.
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec || !fs::is_directory(folder_, ec)) {
        error = folder_.string() + ": cannot create the log folder" + (ec ? " (" + ec.message() + ")" : "");
        return false;
    }
    const std::string name = LogFileNameFor(time);
    if (!file_.Open(folder_ / name, error))
        return false;
    name_ = name;
    dayStart_ = pt::ptime(time.date());
    nextMidnight_ = dayStart_ + boost::gregorian::days(1);
    written_ = 0;
    return true;
}

void CLogFileSink::CloseAndRetain(const std::string& nextName)
{
    if (!file_.IsOpen())
        return;
    file_.Close();
    // Neither the file just closed nor the one about to be written is ever deleted: on a nearly
    // full disk the free-space rule would otherwise remove the very file in use (and the other
    // program may still be appending to either of them).
    std::vector<std::string> keep{name_};
    if (!nextName.empty() && nextName != name_)
        keep.push_back(nextName);
    name_.clear();
    ApplyLogRetention(folder_, limits_, keep);
}

void CLogFileSink::Close()
{
    CloseAndRetain(std::string());
}

void CLogFileSink::Append(const pt::ptime& time, const std::string& line)
{
    if (file_.IsOpen() && (time >= nextMidnight_ || time < dayStart_))
        CloseAndRetain(LogFileNameFor(time));
    if (!file_.IsOpen()) {
        std::string error;
        if (!Open(time, error))
            return;
    }
    if (!file_.Write(line.data(), line.size()))
        return;
    written_ += line.size();
    // A size rotation closes the file; the next line reopens the same day's name and appends.
    if (written_ >= limits_.rotationSize)
        CloseAndRetain(name_);
}

void CLogFileSink::consume(const boost::log::record_view& rec, const string_type& line)
{
    auto stamp = boost::log::extract<pt::ptime>("TimeStamp", rec);
    Append(stamp ? *stamp : pt::microsec_clock::local_time(), line);
}

std::string CLogFileSink::CurrentName() const
{
    return name_;
}

} // namespace zarv::log
