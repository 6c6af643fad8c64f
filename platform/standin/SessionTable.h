#pragma once
// Stand-in sessions: the session table file (format in Sessions.h), which tests and the demo
// replace to log users on and off. Its folder is watched with inotify; every change is read
// and compared with the table before it, and the differences are the events. A missing file
// is an empty table; a malformed one is ignored and the previous table stays.
//
// Queries are safe from any thread; Start and Stop from any thread but the handler's.
#include "platform/Sessions.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace zarv::platform {
class CDirectoryChangeReader;
}

namespace zarv::platform::standin {

// The table below the platform folder: <root>/var/lib/zarv-platform/sessions.
std::filesystem::path DefaultSessionTablePath();

class CSessionTable : public ISessions {
public:
    // `nodeName` stands in for the kernel's host name in tests; empty means uname's.
    explicit CSessionTable(std::filesystem::path table, std::string nodeName = {});
    ~CSessionTable() override;

    uint32_t ConsoleSessionId() override;
    std::vector<SessionRecord> List() override;
    std::wstring SessionUserName(uint32_t session) override;
    std::wstring UserNameInFormat(uint32_t session, int format) override;
    std::wstring ComputerName(int format) override;
    bool Start(EventHandler handler) override;
    void Stop() override;

private:
    // Reads the file; keeps the previous table when it is malformed. Returns the events.
    std::vector<SessionEvent> Refresh();
    bool Find(uint32_t session, SessionRecord& out);
    std::string NodeName() const;
    void Watch(EventHandler handler);

    const std::filesystem::path table_;
    const std::string nodeName_;
    std::mutex lock_; // guards sessions_
    std::vector<SessionRecord> sessions_;
    std::mutex startLock_; // guards reader_ and thread_ against concurrent Start and Stop
    std::unique_ptr<CDirectoryChangeReader> reader_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

} // namespace zarv::platform::standin
