/*
 * Parses the tray's arguments in order. An argument starting with "-" sets the mode; only "pipe"
 * and "log" are known. Any other argument fills the field of the current mode, and a later value
 * replaces an earlier one.
 */
#include "tray/core/FrameCommandLineInfo.h"

#include "platform/TextConv.h"

void CFrameCommandLineInfo::ParseParam(const std::string& argument)
{
    // An unknown option such as "-x" leaves the mode as it was, so the next value still goes to
    // the earlier option.
    if (!argument.empty() && argument[0] == '-') {
        const std::string name = argument.substr(1);
        if (name == "pipe")
            mode = Mode::Pipe;
        else if (name == "log")
            mode = Mode::Log;
        return;
    }
    switch (mode) {
    case Mode::Pipe:
        pipeName = argument;
        break;
    case Mode::Log:
        // The folder is converted from UTF-8 to a wide string.
        logFolder = zarv::text::Utf8ToWide(argument);
        break;
    case Mode::None:
        break;
    }
}

void CFrameCommandLineInfo::Parse(const std::vector<std::string>& arguments)
{
    for (const auto& a : arguments)
        ParseParam(a);
}
