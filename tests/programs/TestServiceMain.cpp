// A service program for the tests of the service host: the real entry with a service object
// that journals what happens to it. Driven through the environment, since the command line is
// the entry's:
//   ZARV_TEST_JOURNAL  file that gets one line per event ("pid <n>", "init", "run", "stop",
//                      "session <type> <id>", "cleanup", "threads <n>" after the entry returned)
//   ZARV_TEST_GO       Init returns only once this file exists (within a minute)
//   ZARV_TEST_HOLD     the process ends only once this file exists (within a minute)
#include "platform/Facilities.h"
#include "service/host/ServiceEntry.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void Journal(const std::string& line)
{
    const char* path = std::getenv("ZARV_TEST_JOURNAL");
    if (path == nullptr)
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Waits for the file named by the variable, if any; a minute at most.
void AwaitFile(const char* variable)
{
    const char* path = std::getenv(variable);
    if (path == nullptr)
        return;
    for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int TasksListed()
{
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// Threads still alive. A joined thread can stay listed for a moment: the kernel wakes the
// joiner before it has finished tearing the thread down. So a count above one is looked at
// again for up to two seconds; a thread that was never joined stays.
int ThreadCount()
{
    int n = TasksListed();
    for (int i = 0; n > 1 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = TasksListed();
    }
    return n;
}

class CJournalService : public CBaseService {
public:
    using CBaseService::CBaseService;

    bool Init() override
    {
        Journal("init");
        AwaitFile("ZARV_TEST_GO");
        return true;
    }
    void Run() override
    {
        Journal("run");
        std::unique_lock<std::mutex> hold(lock_); // stop_
        stopped_.wait(hold, [this] { return stop_; });
    }
    void OnStop() override
    {
        Journal("stop");
        std::lock_guard<std::mutex> hold(lock_); // stop_
        stop_ = true;
        stopped_.notify_all();
    }
    void Cleanup() override { Journal("cleanup"); }
    void OnSessionChange(uint32_t type, const zarv::platform::SessionNotification* data) override
    {
        Journal("session " + std::to_string(type) + " " + std::to_string(data ? data->sessionId : 0));
    }

private:
    std::mutex lock_; // guards stop_
    std::condition_variable stopped_;
    bool stop_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    zarv::platform::PrepareServiceProcess();
    Journal("pid " + std::to_string(::getpid()));
    int rc = 0;
    {
        const zarv::platform::Facilities facilities = zarv::platform::MakeMachineFacilities();
        rc = RunServiceProgram(argc, argv, facilities,
                               [&facilities](const std::wstring& name, const std::wstring& display, const std::wstring&) {
                                   return std::make_shared<CJournalService>(name, display, facilities.serviceHost);
                               },
                               std::cout);
        Journal("threads " + std::to_string(ThreadCount()));
    }
    AwaitFile("ZARV_TEST_HOLD");
    return rc;
}
