#pragma once
// The tray program's command line: "-log <folder>" and "-pipe <path>", as the service writes
// it. An argument starting with "-" is an option (a Linux path starts with "/", so "/" is not
// an option mark here); its name is compared case-sensitively. Other arguments go to the value
// of the last option seen, or nowhere before the first. Used on the UI thread at start-up.
#include <string>
#include <vector>

class CFrameCommandLineInfo {
public:
    enum class Mode { None, Pipe, Log };

    // One argument after the program name.
    void ParseParam(const std::string& argument);
    // Every argument after the program name, in order.
    void Parse(const std::vector<std::string>& arguments);

    Mode mode = Mode::None;
    std::string pipeName;
    std::wstring logFolder;
};
