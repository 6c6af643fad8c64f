/*
 * Adapts a CProcessPipe to IFramePipe: reads and writes go straight through, a bad frame is
 * logged, and the pipe is closed when the adapter is destroyed.
 */
#include "tray/core/ProcessPipeFrames.h"

#include "common/config/Logging.h"
#include "platform/TextConv.h"

CProcessPipeFrames::~CProcessPipeFrames()
{
    pipe->Close();
}

bool CProcessPipeFrames::ReadFrame(std::string& body)
{
    const FrameRead read = pipe->ReadFrame(body);
    if (read.status == FrameRead::Status::Fault)
        ZLOG(warning) << "Closing the pipe after a bad frame: " << read.fault;
    // Only a whole message counts as a read; a fault or any other status ends the reader's loop
    // like a broken pipe.
    return read.status == FrameRead::Status::Message;
}

bool CProcessPipeFrames::WriteMessage(const std::string& text)
{
    return pipe->WriteMessage(text);
}

void CProcessPipeFrames::Stop()
{
    pipe->SetStopEvent();
}

std::shared_ptr<IFramePipe> OpenProcessPipeFrames(const std::string& pipeName)
{
    // The UTF-8 name is widened for CProcessPipe; a failed Open gives null.
    auto pipe = std::make_shared<CProcessPipe>(zarv::text::Utf8ToWide(pipeName));
    if (!pipe->Open())
        return nullptr;
    return std::make_shared<CProcessPipeFrames>(pipe);
}
