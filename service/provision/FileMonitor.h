#pragma once
// Watches one file (a user's Firefox profile list) and calls its observers when the file is
// created, written or renamed into place. Built on the directory monitor of its parent folder.
//
// Threads: the monitor thread runs the monitor's I/O service and every observer call (OnEvent,
// OnFileChanged); the directory monitor adds its worker and event-wait threads. AddObserver
// before Start; Start, Stop and Join from any other thread (Join never on the monitor thread).
// After Join returns no observer is called again.
#include "service/provision/DirMonitor.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CFileChangeObserver {
public:
    virtual ~CFileChangeObserver() = default;
    virtual void OnFileChanged(const std::wstring& path) = 0;
};

// Receives every directory event by kind; the base does nothing.
class CDirectoryObserver {
public:
    virtual ~CDirectoryObserver() = default;
    virtual void Added(uint32_t /*error*/, const dir_monitor_event& /*event*/) {}
    virtual void Removed(uint32_t /*error*/, const dir_monitor_event& /*event*/) {}
    virtual void Modified(uint32_t /*error*/, const dir_monitor_event& /*event*/) {}
    virtual void RenamedOldName(uint32_t /*error*/, const dir_monitor_event& /*event*/) {}
    virtual void RenamedNewName(uint32_t /*error*/, const dir_monitor_event& /*event*/) {}
    virtual void Reserved(uint32_t /*error*/, const dir_monitor_event& /*event*/) {}
};

class CFileMonitor;

// Forwards what makes the file new (added, modified, renamed into place) to its monitor, while
// the monitor exists.
class CDirectoryObserverImpl : public CDirectoryObserver {
public:
    explicit CDirectoryObserverImpl(std::weak_ptr<CFileMonitor> monitor) : monitor_(std::move(monitor)) {}
    void Added(uint32_t error, const dir_monitor_event& event) override { Forward(error, event); }
    void Modified(uint32_t error, const dir_monitor_event& event) override { Forward(error, event); }
    void RenamedNewName(uint32_t error, const dir_monitor_event& event) override { Forward(error, event); }

private:
    void Forward(uint32_t error, const dir_monitor_event& event);
    std::weak_ptr<CFileMonitor> monitor_;
};

class CFileMonitor : public std::enable_shared_from_this<CFileMonitor> {
public:
    explicit CFileMonitor(std::wstring filePath) : filePath_(std::move(filePath)) {}
    virtual ~CFileMonitor();
    CFileMonitor(const CFileMonitor&) = delete;
    CFileMonitor& operator=(const CFileMonitor&) = delete;

    void AddObserver(std::shared_ptr<CFileChangeObserver> observer);
    // Creates the parent folder when missing and starts watching it. Throws what the directory
    // monitor throws (std::system_error, std::invalid_argument); nothing is left running then.
    // Does nothing when started before.
    void Start();
    // Ends the watch; the monitor thread ends once the pending wait has completed.
    void Stop();
    // Waits for the monitor thread and releases everything. After Stop.
    void Join();
    // On the monitor thread: the event's path against the watched file, element by element.
    void OnEvent(const dir_monitor_event& event);

private:
    struct MonitorContext {
        boost::asio::io_context io;
        std::unique_ptr<basic_dir_monitor_service> monitor;
        std::vector<std::shared_ptr<CDirectoryObserver>> observers;
        std::thread thread;
    };
    void Arm();
    void Dispatch(uint32_t error, const dir_monitor_event& event);

    const std::wstring filePath_;
    std::vector<std::shared_ptr<CFileChangeObserver>> observers_;
    std::mutex lock_; // guards context_'s existence and its monitor
    std::shared_ptr<MonitorContext> context_;
};

using CFileMonitorPtr = std::shared_ptr<CFileMonitor>;
