#include "service/provision/FileMonitor.h"

#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarv::test::TempDir;
using zarv::test::WriteFileText;

namespace {

class Recorder : public CFileChangeObserver {
public:
    void OnFileChanged(const std::wstring& path) override
    {
        std::lock_guard<std::mutex> hold(lock);
        paths.push_back(path);
        changed.notify_all();
    }
    // Waits (bounded) for `count` calls; the calls so far.
    std::vector<std::wstring> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, 10s, [&] { return paths.size() >= count; });
        return paths;
    }
    std::mutex lock; // guards paths
    std::condition_variable changed;
    std::vector<std::wstring> paths;
};

class FileMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        monitor->AddObserver(recorder);
        monitor->Start();
    }
    void TearDown() override
    {
        monitor->Stop();
        monitor->Join();
    }

    TempDir tmp;
    const fs::path folder = tmp / "home" / ".mozilla" / "firefox"; // missing until Start
    const fs::path file = folder / "profiles.ini";
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    CFileMonitorPtr monitor = std::make_shared<CFileMonitor>(file.wstring());
};

// Every change is followed by a rename into place, whose call must be the next one: changes
// that call nothing are thereby shown to have called nothing.
TEST_F(FileMonitorTest, OnlyChangesThatMakeTheFileNewCallTheObservers)
{
    ASSERT_TRUE(fs::is_directory(folder)) << "Start creates the missing folders";
    auto renameIntoPlace = [&] {
        WriteFileText(tmp / "home" / "staged", "[General]\n"); // outside the watched folder
        fs::rename(tmp / "home" / "staged", file);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        std::size_t calls; // before the rename's
    };
    const Case cases[] = {
        {"created by a write", [&] { WriteFileText(file, "a"); }, 2}, // added, then written
        {"written in place", [&] { WriteFileText(file, "b"); }, 1},
        {"renamed onto it", [&] {
             WriteFileText(folder / "profiles.ini.tmp", "c");
             fs::rename(folder / "profiles.ini.tmp", file);
         }, 1},
        {"another file", [&] { WriteFileText(folder / "installs.ini", "x"); }, 0},
        {"PROFILES.INI", [&] { WriteFileText(folder / "PROFILES.INI", "x"); }, 0},
        {"removed", [&] { fs::remove(file); }, 0},
        {"renamed away", [&] { fs::rename(file, folder / "old.ini"); }, 0},
    };
    std::size_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // The kernel merges an event into an identical one still unread (the rename's cookie
        // is not compared), so the rename waits until the change's own calls have come.
        if (c.calls)
            recorder->WaitFor(total + c.calls);
        renameIntoPlace();
        total += c.calls + 1;
        const auto paths = recorder->WaitFor(total);
        EXPECT_EQ(paths.size(), total);
        for (const auto& p : paths)
            EXPECT_EQ(p, file.wstring());
    }
}

TEST_F(FileMonitorTest, FolderDeletedAndRecreatedCountsAsOneChange)
{
    WriteFileText(file, "a");
    recorder->WaitFor(2);
    fs::remove_all(tmp / "home");
    fs::create_directories(folder);
    WriteFileText(tmp / "staged", "[General]\n");
    fs::rename(tmp / "staged", file);
    // The rename itself, or (if it came before the watch was back) the count on return.
    EXPECT_GE(recorder->WaitFor(3).size(), 3u);
}

TEST_F(FileMonitorTest, NoCallAfterJoin)
{
    WriteFileText(file, "a");
    recorder->WaitFor(2);
    monitor->Stop();
    monitor->Join();
    const std::size_t before = recorder->WaitFor(0).size();
    WriteFileText(file, "b");
    fs::rename(file, folder / "x");
    WriteFileText(file, "c");
    std::this_thread::sleep_for(200ms); // what a running monitor would take to call
    EXPECT_EQ(recorder->WaitFor(0).size(), before);
}

// An observer that ends its own monitor, dropping the last reference to it on the monitor
// thread: no thread waits for itself.
TEST(FileMonitorErrorsTest, ObserverMayEndItsOwnMonitor)
{
    TempDir tmp;
    struct Ender : CFileChangeObserver {
        CFileMonitorPtr monitor;
        std::mutex lock; // guards done
        std::condition_variable changed;
        bool done = false;
        void OnFileChanged(const std::wstring&) override
        {
            if (!monitor)
                return;
            monitor->Stop();
            monitor->Join();
            monitor.reset();
            std::lock_guard<std::mutex> hold(lock);
            done = true;
            changed.notify_all();
        }
    };
    auto ender = std::make_shared<Ender>();
    ender->monitor = std::make_shared<CFileMonitor>((tmp / "profiles.ini").wstring());
    ender->monitor->AddObserver(ender);
    ender->monitor->Start();
    WriteFileText(tmp / "profiles.ini", "x");
    std::unique_lock<std::mutex> hold(ender->lock);
    EXPECT_TRUE(ender->changed.wait_for(hold, 10s, [&] { return ender->done; }));
}

TEST(FileMonitorErrorsTest, AFileInPlaceOfTheFolderIsNotAValidDirectoryEntry)
{
    TempDir tmp;
    WriteFileText(tmp / "firefox", "not a folder");
    auto monitor = std::make_shared<CFileMonitor>((tmp / "firefox" / "profiles.ini").wstring());
    try {
        monitor->Start();
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "boost::asio::basic_dir_monitor_service::add_directory: " +
                                             (tmp / "firefox").string() + " is not a valid directory entry");
    }
    monitor->Stop();
    monitor->Join();
}

} // namespace
