#pragma once
// The tray's pipe: the client end of CProcessPipe as the core's IFramePipe. A frame that breaks
// the framing or its bound ends the reading like a broken pipe (the service is then not one to
// trust). Safe as IFramePipe says; the pipe is closed when the object goes.
#include "common/ipc/ProcessPipe.h"
#include "tray/core/FramePipe.h"

#include <memory>
#include <string>

class CProcessPipeFrames : public IFramePipe {
public:
    explicit CProcessPipeFrames(std::shared_ptr<CProcessPipe> pipe) : pipe(std::move(pipe)) {}
    ~CProcessPipeFrames() override;
    bool ReadFrame(std::string& body) override;
    bool WriteMessage(const std::string& text) override;
    void Stop() override;

private:
    std::shared_ptr<CProcessPipe> pipe;
};

// Opens the client end of the pipe path (UTF-8); null when it cannot be opened (the pipe has
// logged why).
std::shared_ptr<IFramePipe> OpenProcessPipeFrames(const std::string& pipeName);
