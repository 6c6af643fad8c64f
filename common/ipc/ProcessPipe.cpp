/*
 * Wraps the platform named-pipe end for both the service and the tray. Each method forwards to
 * `handle`, turns its result code into a bool, and logs a failure unless the code is
 * kErrorOperationAborted, which is how a wait ended by the stop event fails quietly. WriteMessage
 * builds a frame (the count, then the text and its NUL) and writes it under `writeLock`. ReadFrame
 * passes this object to the shared frame reader, which pulls pipe messages through
 * ReadPipeMessage.
 */
#include "common/ipc/ProcessPipe.h"

#include "platform/Log.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"

using namespace zarv::platform;

// The handle takes the name as UTF-8, while `name` keeps the wide form that GetName returns.
CProcessPipe::CProcessPipe(const std::wstring& pipeName, std::shared_ptr<IWaitClock> clock)
    : handle(zarv::text::WideToUtf8(pipeName), std::move(clock)), name(pipeName)
{
}

CProcessPipe::~CProcessPipe() = default;

bool CProcessPipe::Create(std::optional<uint32_t> admittedUid)
{
    const uint32_t rc = handle.Create(admittedUid);
    if (rc != kErrorSuccess) {
        if (rc != kErrorOperationAborted)
            ZLOG(warning) << "CreateNamedPipe " << handle.Path() << " failed with " << rc;
        return false;
    }
    return true;
}

bool CProcessPipe::Connect()
{
    const uint32_t rc = handle.Connect();
    if (rc != kErrorSuccess) {
        if (rc != kErrorOperationAborted)
            ZLOG(warning) << "ConnectNamedPipe failed with " << rc;
        return false;
    }
    return true;
}

bool CProcessPipe::Open()
{
    const uint32_t rc = handle.Open(kPipeBusyWaitMs);
    if (rc == kErrorSuccess)
        return true;
    // Busy after the whole wait means the wait timed out; the log shows it in seconds.
    if (rc == kErrorPipeBusy)
        ZLOG(warning) << "Could not open pipe: " << kPipeBusyWaitMs / 1000 << " second wait timed out.";
    else if (rc != kErrorOperationAborted)
        ZLOG(warning) << "CreateFile " << handle.Path() << " failed with " << rc;
    return false;
}

bool CProcessPipe::Read(void* buffer, uint32_t size, uint32_t& got, uint32_t* error)
{
    const uint32_t rc = handle.Read(buffer, size, got);
    if (error)
        *error = rc;
    if (rc != kErrorSuccess && rc != kErrorOperationAborted)
        ZLOG(info) << "Read data from pipe: " << ErrorText(rc);
    return rc == kErrorSuccess;
}

uint32_t CProcessPipe::ReadPipeMessage(void* buffer, uint32_t size, uint32_t& got)
{
    uint32_t rc = 0;
    // Read's bool is dropped so that the frame reader gets the raw code and can tell 234 (a
    // message longer than `size`) from other failures.
    Read(buffer, size, got, &rc);
    return rc;
}

bool CProcessPipe::Write(const void* buffer, uint32_t size)
{
    const uint32_t rc = handle.Write(buffer, size);
    if (rc != kErrorSuccess && rc != kErrorOperationAborted)
        ZLOG(info) << "Write data into pipe: " << ErrorText(rc);
    return rc == kErrorSuccess;
}

bool CProcessPipe::WriteMessage(const std::string& text)
{
    // The count is the length plus one, so a text of exactly kMaxFrameLength bytes would give a
    // count past the bound.
    if (text.size() >= kMaxFrameLength) {
        ZLOG(warning) << "Message of " << text.size() << " bytes not sent: frames hold at most " << kMaxFrameLength
                      << " bytes";
        return false;
    }
    // For example, "abc" gives a count of 4: four count bytes, then 'a', 'b', 'c' and the NUL.
    const uint32_t count = static_cast<uint32_t>(text.size() + 1);
    unsigned char countBytes[4];
    EncodeFrameCount(count, countBytes);
    // The lock is held across both writes so that another thread's frame cannot land between this
    // count and its body. If the count write fails, the body is not sent.
    std::lock_guard<std::mutex> guard(writeLock);
    if (!Write(countBytes, sizeof countBytes))
        return false;
    return Write(text.c_str(), count); // c_str() ends with the NUL the frame carries
}

FrameRead CProcessPipe::ReadFrame(std::string& body)
{
    return ::ReadFrame(*this, body);
}

void CProcessPipe::SetWriteLimitMs(uint32_t ms)
{
    handle.SetWriteLimitMs(ms);
}

void CProcessPipe::SetStopEvent()
{
    handle.SetStop();
}

bool CProcessPipe::IsStopped() const
{
    return handle.Stopped();
}

void CProcessPipe::Close()
{
    handle.Close();
}
