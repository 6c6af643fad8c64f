#pragma once
// Collects the log records written while it lives: through a log folder of its own and through
// standard error, so that it works whichever sink the logging set-up uses. Text() ends the capture.
#include "common/config/Logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarv::test {

class LogCapture {
public:
    LogCapture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zarv-log-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr)
            folder_ = tmpl;
        zarv::log::InitLogging(folder_.wstring());
        zarv::log::SetLogFilter(true);
        ::testing::internal::CaptureStderr();
    }
    ~LogCapture()
    {
        Text();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& Text()
    {
        if (!done_) {
            done_ = true;
            zarv::log::ShutdownLogging();
            text_ = ::testing::internal::GetCapturedStderr();
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
                std::ifstream in(e.path(), std::ios::binary);
                text_.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        return text_;
    }

    // Whether some record ends with exactly this message.
    bool HasLine(const std::string& message)
    {
        const std::string& t = Text();
        for (size_t pos = t.find(message); pos != std::string::npos; pos = t.find(message, pos + 1)) {
            const size_t end = pos + message.size();
            if (end == t.size() || t[end] == '\n' || t[end] == '\r')
                return true;
        }
        return false;
    }

private:
    std::filesystem::path folder_;
    bool done_ = false;
    std::string text_;
};

} // namespace zarv::test
