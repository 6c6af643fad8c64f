#pragma once
// Named shared memory blocks and manual-reset events that another process can open by name.
//
// A name such as "Global\OsnZarvSharedMemory" becomes the POSIX shared memory object
// "/Global.OsnZarvSharedMemory" (backslashes turned into dots). Under a machine root other than
// "/" the object name gets the prefix "zarv-<16 hex digits of the root's FNV-1a hash>-" so that
// scratch machines do not meet each other.
//
// An event is its own object holding one 32-bit word, 0 (not signalled) or 1 (signalled);
// a reader maps it and waits with FUTEX_WAIT (shared, not private) while the word is 0. Setting
// it stores 1 and wakes every waiter; resetting stores 0.
#include "platform/linux/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zarv::platform {

// The POSIX object name for a product object name.
std::string SharedObjectName(const std::string& name);

// A block created afresh by its owner (an object already under the name is replaced, whoever
// made it); the owner unlinks the name when it is destroyed,
// while readers keep what they mapped. Safe from any thread.
class CNamedSharedMemory {
public:
    // Throws std::system_error when the object cannot be created or sized.
    CNamedSharedMemory(const std::string& name, std::size_t size);
    ~CNamedSharedMemory();
    CNamedSharedMemory(const CNamedSharedMemory&) = delete;
    CNamedSharedMemory& operator=(const CNamedSharedMemory&) = delete;

    std::size_t Size() const { return size_; }
    // Maps a writable view, copies `length` bytes to the start of the block, flushes them and
    // unmaps. False when the bytes do not fit or the view cannot be mapped or flushed.
    bool Write(const void* data, std::size_t length);

private:
    std::string objectName_;
    std::size_t size_;
    linuxos::UniqueFd fd_;
};

// Opens an existing block for reading and returns its text up to the first zero byte (at most
// the block's size). False when the block does not exist.
bool ReadSharedString(const std::string& name, std::string& text);

// Manual-reset event. Safe from any thread.
class CNamedEvent {
public:
    // Creates the event afresh (owner, unlinks on destruction) or opens an existing one.
    // Throws std::system_error on failure.
    enum class Mode { Create, Open };
    CNamedEvent(const std::string& name, Mode mode, bool initiallySignalled = false);
    ~CNamedEvent();
    CNamedEvent(const CNamedEvent&) = delete;
    CNamedEvent& operator=(const CNamedEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event is (or becomes) signalled within the time.
    bool Wait(uint32_t timeoutMs);

private:
    std::string objectName_;
    bool owner_;
    uint32_t* word_;
};

} // namespace zarv::platform
