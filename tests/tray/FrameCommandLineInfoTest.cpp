/*
 * Checks that CFrameCommandLineInfo::Parse sends each value to the option read just before it. The
 * test runs a table of argument lists, parsing each into a new object and comparing the pipe name,
 * the log folder as a wide string, and the mode.
 */
#include "tray/core/FrameCommandLineInfo.h"

#include <gtest/gtest.h>

TEST(FrameCommandLineInfoTest, TakesEachValueForTheOptionBeforeIt)
{
    using Mode = CFrameCommandLineInfo::Mode;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string pipe;
        std::wstring log;
        Mode mode;
    };
    // The cases show these rules: option names match case-sensitively; an unknown option leaves
    // the current mode as it is; a later value replaces an earlier one; an option with no value
    // still sets its mode. The UTF-8 bytes of the folder name end up as one wide character.
    const Case cases[] = {
        {"as the service writes it", {"-log", "/var/lib/Ostrel Cloud Zarv/logs", "-pipe", "/run/zarv/OSNZARVPipe1"},
         "/run/zarv/OSNZARVPipe1", L"/var/lib/Ostrel Cloud Zarv/logs", Mode::Pipe},
        {"pipe only", {"-pipe", "/run/p1"}, "/run/p1", L"", Mode::Pipe},
        {"a plain argument first goes nowhere", {"stray", "-pipe", "/run/p1"}, "/run/p1", L"", Mode::Pipe},
        {"option names are case-sensitive", {"-Pipe", "/run/p1", "-LOG", "/tmp"}, "", L"", Mode::None},
        {"an unknown option keeps the mode", {"-pipe", "-verbose", "/run/p2"}, "/run/p2", L"", Mode::Pipe},
        {"values starting with / are values", {"-log", "/tmp/logs", "-pipe", "/pipe"}, "/pipe", L"/tmp/logs", Mode::Pipe},
        {"the last value wins", {"-pipe", "/a", "/b"}, "/b", L"", Mode::Pipe},
        {"no value", {"-log"}, "", L"", Mode::Log},
        {"nothing", {}, "", L"", Mode::None},
        {"UTF-8 folder", {"-log", "/tmp/Zürich"}, "", L"/tmp/Z\u00fcrich", Mode::Log},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case keeps values from one case out of the next.
        CFrameCommandLineInfo info;
        info.Parse(c.args);
        EXPECT_EQ(info.pipeName, c.pipe);
        EXPECT_EQ(info.logFolder, c.log);
        EXPECT_EQ(info.mode, c.mode);
    }
}
