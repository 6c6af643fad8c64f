#pragma once
// The pipe endpoint of both programs: the service creates and connects the server end of a
// session's pipe, the tray opens the client end; both read frames and write messages.
//
// Safe to share between one reading thread and any number of writing threads: WriteMessage
// keeps each frame's two pipe messages together. Every wait ends when the stop event is set
// (SetStopEvent, from any thread); an operation ended that way fails without a log record.
#include "common/ipc/FrameReader.h"
#include "platform/NamedPipe.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class CProcessPipe : public IPipeMessageSource {
public:
    // `name` is the full pipe path, "\\.\pipe\NAME". `clock` times Open's busy wait.
    explicit CProcessPipe(const std::wstring& name, std::shared_ptr<zarv::platform::IWaitClock> clock = nullptr);
    ~CProcessPipe() override;
    CProcessPipe(const CProcessPipe&) = delete;
    CProcessPipe& operator=(const CProcessPipe&) = delete;

    // Service: the server end, which admits root, the service's own user and `admittedUid`.
    bool Create(std::optional<uint32_t> admittedUid = std::nullopt);
    // Service: waits until an admitted client is connected or the stop event is set.
    bool Connect();
    // Tray: opens the client end, waiting up to 10 s while the pipe is busy.
    bool Open();

    // One pipe message of up to `size` bytes; `got` is its length. `error`, when given, gets the
    // result code (234 for a message longer than `size`).
    bool Read(void* buffer, uint32_t size, uint32_t& got, uint32_t* error = nullptr);
    bool Write(const void* buffer, uint32_t size);
    // One frame: the count N = length + 1, then the text and its NUL. Texts that do not fit
    // the frame bound are refused.
    bool WriteMessage(const std::string& text);
    // One frame from the pipe (see FrameReader.h).
    FrameRead ReadFrame(std::string& body);

    // How long one write may wait for the other end to make room (2 s by default).
    void SetWriteLimitMs(uint32_t ms);

    void SetStopEvent();
    bool IsStopped() const;
    // Closes the handle (and, for the server end, removes its socket); sets the stop event.
    void Close();

    const std::wstring& GetName() const { return name; }

    uint32_t ReadPipeMessage(void* buffer, uint32_t size, uint32_t& got) override;

private:
    zarv::platform::CNamedPipeEnd handle;
    std::mutex writeLock; // keeps a frame's count and body together
    const std::wstring name;
};

using CProcessPipePtr = std::shared_ptr<CProcessPipe>;
