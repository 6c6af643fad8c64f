#pragma once
// The tray's end of its pipe as the core uses it: whole frames in, message texts out.
#include <string>

class IFramePipe {
public:
    virtual ~IFramePipe() = default;
    // Reads one frame's body (the text and its NUL; empty for a zero count). False when the
    // pipe broke, the frame broke its bound or the pipe was stopped. Reader thread only.
    virtual bool ReadFrame(std::string& body) = 0;
    // Frames and writes one message text. Safe from any thread: two frames never interleave.
    virtual bool WriteMessage(const std::string& text) = 0;
    // Makes a pending read or write, and every later one, give up at once. Safe from any thread.
    virtual void Stop() = 0;
};
