#pragma once
// Receiver of one watcher's directory changes. Every operation is called on the process-wide
// delivery thread, one notification at a time, in the order the changes happened; the base
// class does nothing and accepts every change.
#include <cstdint>
#include <memory>
#include <string>

class CDirectoryChangeHandler {
public:
    virtual ~CDirectoryChangeHandler() = default;
    virtual void HandleAdded(const std::wstring& /*path*/) {}
    virtual void HandleRemoved(const std::wstring& /*path*/) {}
    virtual void HandleRenamed(const std::wstring& /*oldPath*/, const std::wstring& /*newPath*/) {}
    virtual void HandleModified(const std::wstring& /*path*/) {}
    // The folder is no longer watched.
    virtual void HandleReadError(uint32_t /*error*/, const std::wstring& /*folder*/) {}
    virtual void HandleWatchStarted(uint32_t /*error*/, const std::wstring& /*folder*/) {}
    virtual void HandleWatchStopped(const std::wstring& /*folder*/) {}
    // Last filter test after the name patterns; false drops the change.
    virtual bool AcceptChange(uint32_t /*code*/, const std::wstring& /*path*/, const std::wstring& /*newPath*/)
    {
        return true;
    }
};

using CDirectoryChangeHandlerPtr = std::shared_ptr<CDirectoryChangeHandler>;
