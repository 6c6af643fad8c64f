#pragma once
// The directory monitor under CFileMonitor: watches folders (not their subfolders) and hands
// out their changes one at a time through a one-shot asynchronous wait on the caller's I/O
// service.
//
// Threads: a worker reads the inotify instance (one per monitor) and queues events; the
// event-wait thread runs the waits of async_monitor; handlers run on the caller's I/O service.
// add_directory, remove_directory and async_monitor are safe from any thread, destruction from
// any thread but the two of its own.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zarv::platform {
class CDirectoryChangeReader;
}

// Kinds: 0 none, 1 added, 2 removed, 3 modified, 4 old name, 5 new name, 6 reserved.
struct dir_monitor_event {
    std::wstring path; // the folder, "/", the entry's name
    int type = 0;
};

constexpr uint32_t kErrorOperationAborted = 995;

// The queue a waiting reader takes events from, bounded (see push). Safe from any thread.
class dir_monitor_impl {
public:
    static constexpr std::size_t kMaxQueuedEvents = 1024;
    void push(dir_monitor_event e);
    // Waits up to `slice` for an event; false when none came or the monitor ended (`running`).
    bool pop(dir_monitor_event& e, std::chrono::milliseconds slice);
    void stop();
    bool running();

private:
    std::mutex lock_; // guards events_ and running_
    std::condition_variable changed_;
    std::deque<dir_monitor_event> events_;
    bool running_ = true;
};

class basic_dir_monitor_service {
public:
    using Handler = std::function<void(uint32_t error, const dir_monitor_event& event)>;

    // Throws std::system_error ("...init_iocp: CreateIoCompletionPort failed") when no inotify
    // instance can be made.
    explicit basic_dir_monitor_service(boost::asio::io_context& caller);
    // Ends the worker; a pending wait completes with 995.
    ~basic_dir_monitor_service();
    basic_dir_monitor_service(const basic_dir_monitor_service&) = delete;
    basic_dir_monitor_service& operator=(const basic_dir_monitor_service&) = delete;

    // Throws std::invalid_argument ("... is not a valid directory entry") for anything but a
    // folder and std::system_error ("...add_directory: CreateFile failed") when it cannot be
    // watched.
    void add_directory(const std::wstring& folder);
    void remove_directory(const std::wstring& folder);
    // Calls `handler` on the caller's I/O service with the next event, or with 995 when the
    // monitor ends first. One wait at a time; the caller re-arms after each completion.
    void async_monitor(Handler handler);

private:
    void Work();

    boost::asio::io_context& caller_;
    std::shared_ptr<dir_monitor_impl> impl_;
    std::unique_ptr<zarv::platform::CDirectoryChangeReader> reader_;
    std::mutex lock_; // guards folders_
    std::map<int, std::wstring> folders_; // by the reader's id
    std::atomic<bool> stopping_{false};
    std::thread worker_;
    boost::asio::io_context waits_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> waitsGuard_;
    std::thread waitThread_;
};
