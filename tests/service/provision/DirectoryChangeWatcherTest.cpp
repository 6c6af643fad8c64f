#include "service/provision/DirectoryChangeHandlerService.h"
#include "service/provision/DirectoryChangeWatcher.h"

#include "support/ConfigWatchFakes.h"
#include "support/RecordingReceiver.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarv::test::TempDir;
using zarv::test::WriteFileText;

namespace {

// Limit of every wait for a delivery: far beyond what a delivery takes, never reached when
// the code works.
constexpr auto kPatience = 10s;

using zarv::test::RecordingReceiver;
using Owner = zarv::test::FakeConfigWatchOwner;

class DirectoryChangeWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder);
        first = std::make_shared<RecordingReceiver>();
        second = std::make_shared<RecordingReceiver>();
        owner->receivers->Append(first);
        owner->receivers->Append(second);
        owner->running = std::make_shared<CSettings>(config.wstring());
        watcher = std::make_unique<CDirectoryChangeWatcher>(false, 8);
        ASSERT_EQ(watcher->AddWatch(folder.wstring(), std::make_shared<CDirectoryChangeHandlerService>(owner),
                                    L"config.ini"),
                  0u);
    }

    // Saves a configuration with this location key the way the service does.
    void Save(const std::string& key)
    {
        CSettings s(config.wstring());
        s.SetLocationKey(key);
        ASSERT_TRUE(s.Save());
    }

    // The location keys the first receiver got; the second must have got the same objects.
    std::vector<std::string> Keys()
    {
        std::vector<std::string> keys;
        const auto a = first->Settings();
        second->WaitForSettings(a.size()); // the second receiver is told just after the first
        EXPECT_EQ(a, second->Settings());
        for (const auto& s : a)
            keys.push_back(s->GetLocationKey());
        return keys;
    }

    TempDir tmp;
    const fs::path folder = tmp / "Ostrel Cloud Zarv";
    const fs::path config = folder / "config.ini";
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<RecordingReceiver> first, second;
    std::unique_ptr<CDirectoryChangeWatcher> watcher;
};

TEST_F(DirectoryChangeWatcherTest, SavePublishesOneFreshObjectToEachReceiver)
{
    Save("K1");
    ASSERT_TRUE(first->WaitForSettings(1) && second->WaitForSettings(1));
    Save("K2");
    ASSERT_TRUE(first->WaitForSettings(2) && second->WaitForSettings(2));
    EXPECT_EQ(Keys(), (std::vector<std::string>{"K1", "K2"}));
    EXPECT_NE(first->Settings()[0], owner->running);
    EXPECT_NE(first->Settings()[0], first->Settings()[1]);
}

TEST_F(DirectoryChangeWatcherTest, InPlaceWriteInTwoHalvesPublishesOnlyTheWholeFile)
{
    const std::string text = "[OSNServerInfoSection]\nLocationKey=HALVES\n";
    {
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << text.substr(0, 17) << std::flush;
        std::this_thread::sleep_for(50ms); // give a mid-write change the chance to show
        out << text.substr(17);
    }
    ASSERT_TRUE(first->WaitForSettings(1));
    Save("AFTER");
    ASSERT_TRUE(first->WaitForSettings(2));
    EXPECT_EQ(Keys(), (std::vector<std::string>{"HALVES", "AFTER"}));
}

// Each change is followed by a save. Deliveries keep their order, so the keys published are
// the saves' keys in order; a change that published anything would put another key (or the
// default's empty one) between them. A write loaded after the following save's rename reads
// the save's file, so a save's key may come twice in a row.
TEST_F(DirectoryChangeWatcherTest, OtherNamesRemovalEmptyOrUnloadableFilesPublishNothing)
{
    Save("BASE");
    ASSERT_TRUE(first->WaitForSettings(1));
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"other.ini", [&] { WriteFileText(folder / "other.ini", "[OSNServerInfoSection]\nLocationKey=X\n"); }},
        {"config.ini.bak", [&] { WriteFileText(folder / "config.ini.bak", "[OSNServerInfoSection]\nLocationKey=X\n"); }},
        {"CONFIG.INI", [&] { WriteFileText(folder / "CONFIG.INI", "[OSNServerInfoSection]\nLocationKey=X\n"); }},
        {"removal", [&] { fs::remove(config); }},
        {"empty", [&] { WriteFileText(config, ""); }},
        {"unloadable", [&] { WriteFileText(config, "[OSNServerInfoSection\nLocationKey=X\n"); }},
    };
    std::vector<std::string> want = {"BASE"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        Save(c.what);
        want.push_back(c.what);
        for (std::size_t n = first->Settings().size() + 1; Keys().back() != c.what; ++n)
            ASSERT_TRUE(first->WaitForSettings(n));
    }
    std::vector<std::string> keys = Keys();
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(keys, want);
}

TEST_F(DirectoryChangeWatcherTest, FolderDeletedAndRecreatedIsWatchedAgain)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Until the watch is back a save may go unseen; once it is, the file counts as changed.
    for (int i = 0; i < 100 && !first->WaitForSettings(1, 100ms); ++i)
        Save("BACK");
    ASSERT_TRUE(first->WaitForSettings(1));
    EXPECT_EQ(first->Settings().back()->GetLocationKey(), "BACK");
}

TEST_F(DirectoryChangeWatcherTest, FolderRenamedAwayAndBackCountsAsOneChange)
{
    WriteFileText(config, "[OSNServerInfoSection]\nLocationKey=KEPT\n");
    ASSERT_TRUE(first->WaitForSettings(1));
    fs::rename(folder, tmp / "away");
    WriteFileText(tmp / "away" / "config.ini", "[OSNServerInfoSection]\nLocationKey=MOVED\n");
    fs::rename(tmp / "away", folder);
    ASSERT_TRUE(first->WaitForSettings(2));
    Save("AFTER");
    ASSERT_TRUE(first->WaitForSettings(3));
    const auto keys = Keys();
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[1], "MOVED");
    EXPECT_EQ(keys.back(), "AFTER");
}

namespace {

std::size_t ThreadCount()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Records what it is told, with a tag, into a shared log.
class LogHandler : public CDirectoryChangeHandler {
public:
    LogHandler(std::string tag, std::vector<std::string>& log, std::mutex& lock) : tag_(tag), log_(log), lock_(lock) {}
    void HandleWatchStarted(uint32_t error, const std::wstring&) override { Add("started " + std::to_string(error)); }
    void HandleWatchStopped(const std::wstring&) override { Add("stopped"); }
    void HandleModified(const std::wstring& path) override { Add("modified " + fs::path(path).filename().string()); }
    std::function<void()> onModified;

private:
    void Add(const std::string& what)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            log_.push_back(tag_ + " " + what);
        }
        if (what.rfind("modified", 0) == 0 && onModified)
            onModified();
    }
    std::string tag_;
    std::vector<std::string>& log_;
    std::mutex& lock_;
};

} // namespace

TEST(DirectoryChangeWatcherErrorsTest, BadArgumentsLeaveNothingBehind)
{
    TempDir tmp;
    WriteFileText(tmp / "file", "x");
    const std::size_t before = ThreadCount();
    {
        CDirectoryChangeWatcher watcher(false, 8);
        std::vector<std::string> log;
        std::mutex lock;
        const auto h = std::make_shared<LogHandler>("h", log, lock);
        EXPECT_EQ(watcher.AddWatch(L"", h, L""), 87u);
        EXPECT_EQ(watcher.AddWatch(tmp.path().wstring(), nullptr, L""), 87u);
        EXPECT_EQ(watcher.AddWatch((tmp / "missing").wstring(), h, L""), 161u);
        EXPECT_EQ(watcher.AddWatch((tmp / "file").wstring(), h, L""), 161u);
        EXPECT_EQ(ThreadCount(), before);
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(ThreadCount(), before);
}

TEST(DirectoryChangeWatcherErrorsTest, RewatchStopsTheOldWatchBeforeStartingTheNew)
{
    TempDir tmp;
    std::vector<std::string> log;
    std::mutex lock;
    {
        CDirectoryChangeWatcher watcher(false, 8);
        ASSERT_EQ(watcher.AddWatch(tmp.path().wstring(), std::make_shared<LogHandler>("old", log, lock), L""), 0u);
        // Another spelling of the same folder is the same folder.
        ASSERT_EQ(watcher.AddWatch((tmp.path() / ".").wstring(), std::make_shared<LogHandler>("new", log, lock), L""),
                  0u);
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(log, (std::vector<std::string>{"old started 0", "old stopped", "new started 0", "new stopped"}));
}

// A folder replaced under a watch is the watched folder again once the watch is back, so
// watching the new folder replaces that watch instead of doubling it.
TEST(DirectoryChangeWatcherErrorsTest, RewatchOfAReplacedFolderReplacesTheWatch)
{
    TempDir tmp;
    const fs::path folder = tmp / "f";
    fs::create_directories(folder);
    std::vector<std::string> log;
    std::mutex lock;
    {
        CDirectoryChangeWatcher watcher(false, 8);
        ASSERT_EQ(watcher.AddWatch(folder.wstring(), std::make_shared<LogHandler>("old", log, lock), L""), 0u);
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(watcher.AddWatch(folder.wstring(), std::make_shared<LogHandler>("new", log, lock), L""), 0u);
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(log, (std::vector<std::string>{"old started 0", "old stopped", "new started 0", "new stopped"}));
}

// A handler that drops the last reference to its own watcher while being called: no deadlock,
// no thread waiting for itself.
TEST(DirectoryChangeWatcherErrorsTest, HandlerMayEndItsOwnWatcher)
{
    TempDir tmp;
    std::vector<std::string> log;
    std::mutex lock;
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    auto watcher = std::make_shared<CDirectoryChangeWatcher>(false, 8);
    auto handler = std::make_shared<LogHandler>("h", log, lock);
    std::shared_ptr<CDirectoryChangeWatcher> held = watcher;
    handler->onModified = [&] {
        held.reset(); // the last reference
        std::lock_guard<std::mutex> hold(doneLock);
        done = true;
        doneChanged.notify_all();
    };
    ASSERT_EQ(watcher->AddWatch(tmp.path().wstring(), handler, L""), 0u);
    watcher.reset();
    WriteFileText(tmp / "f", "x");
    std::unique_lock<std::mutex> hold(doneLock);
    ASSERT_TRUE(doneChanged.wait_for(hold, kPatience, [&] { return done; }));
}

} // namespace
