#pragma once
// One end of a named pipe "\\.\pipe\NAME" in the core's terms: message boundaries are kept,
// results are Windows error codes. On Linux a pipe is a SOCK_SEQPACKET socket at
// <root>/run/zarv-platform/pipe/NAME with the peer's uid checked on both sides.
//
// Every wait (connect, read, write, the busy wait of Open) also watches the endpoint's stop
// event; once it is set every pending and later operation fails with kErrorOperationAborted.
// One read and one write may run at once from different threads; SetStop and Close are safe
// from any thread.
#include "platform/WaitClock.h"
#include "platform/WinError.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zarv::platform {

constexpr uint32_t kErrorBrokenPipe = 109;  // the other end closed
constexpr uint32_t kErrorPipeBusy = 231;    // the only instance is connected
constexpr uint32_t kErrorNoData = 232;      // the pipe is being closed
constexpr uint32_t kErrorPipeNotConnected = 233;

// How long Open waits for a busy pipe, and how long one write may wait for a reader that does
// not drain its end (a stopped or hostile peer), by default.
constexpr uint32_t kPipeBusyWaitMs = 10000;
constexpr uint32_t kPipeWriteLimitMs = 2000;

// The folder of the sockets: <root>/run/zarv-platform/pipe.
std::filesystem::path PipeFolder();

// The socket of a pipe path; empty when the path is not "\\.\pipe\NAME" with a NAME that is
// a plain file name short enough for a socket address.
std::filesystem::path PipeSocketPath(const std::string& pipePath);

// The system's text for an error code, as the home platform words it.
std::string ErrorText(uint32_t code);

class CNamedPipeEnd {
public:
    // `pipePath` as UTF-8; `clock` times Open's busy wait (the steady clock when null).
    explicit CNamedPipeEnd(std::string pipePath, std::shared_ptr<IWaitClock> clock = nullptr);
    ~CNamedPipeEnd();
    CNamedPipeEnd(const CNamedPipeEnd&) = delete;
    CNamedPipeEnd& operator=(const CNamedPipeEnd&) = delete;

    // Server: makes the pipe's folders (mode 0755; refused when another user owns or may write
    // one), replaces a stale socket, binds, gives the socket mode 0600 and to `admittedUid`,
    // and only then listens. Admitted clients are root, this process's user and `admittedUid`.
    uint32_t Create(std::optional<uint32_t> admittedUid);
    // Server: waits for an admitted client. Others are logged, closed, and waited past. The
    // listener is closed once a client is in, so a second opener finds the pipe busy.
    uint32_t Connect();
    // Client: connects; a missing pipe is kErrorFileNotFound at once; a busy one is tried again
    // for up to `busyWaitMs` (then kErrorPipeBusy). A server that is neither root nor this
    // process's user is kErrorAccessDenied.
    uint32_t Open(uint32_t busyWaitMs = kPipeBusyWaitMs);

    // One message of at most `size` bytes; `got` is its length. A longer message is
    // kErrorMoreData (its rest is lost); the other end closing is kErrorBrokenPipe.
    uint32_t Read(void* buffer, uint32_t size, uint32_t& got);
    // One message of `size` bytes, within the write limit (kErrorTimeout after it).
    uint32_t Write(const void* buffer, uint32_t size);
    void SetWriteLimitMs(uint32_t ms);

    void SetStop();
    bool Stopped() const;
    // Sets the stop event and closes the connection and the listener; the server also removes
    // its socket file when it is still the one it made.
    void Close();

    const std::string& Path() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zarv::platform
