// The real tray program on a real desktop: Xvfb, a private session bus, trayer as the
// notification area, dunst for balloons, and a scripted service end of the pipe.
#include "common/ipc/MessageCodec.h"
#include "support/BackgroundProcess.h"
#include "support/DisplayHarness.h"
#include "support/ScratchRoot.h"
#include "support/ScriptedPipeServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace zarv::test;
namespace fs = std::filesystem;

namespace {

// kPipe serves the scripted server and kPipeArg is the same text for the tray's command line. The
// two must stay equal or the tray never connects.
const std::wstring kPipe = L"\\\\.\\pipe\\OSNZARVPipe1";
const std::string kPipeArg = "\\\\.\\pipe\\OSNZARVPipe1";

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file);
    // When the file cannot be opened, the stream yields nothing and the result is empty.
    // UpdaterRuns and UpdaterPids rely on this before any updater has run.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CSettingsPtr Settings(unsigned trayType, bool logDebug)
{
    auto s = std::make_shared<CSettings>(L"/var/lib/Ostrel Cloud Zarv/config.ini");
    s->SetTrayType(trayType);
    s->SetLogDebug(logDebug);
    return s;
}

CMessageBase Status(const std::string& ip, int32_t status)
{
    auto info = std::make_shared<CNetworkDynamicInfo>();
    // Only statuses 1 and 4 count as connected. For example, status 2 builds an info with
    // connected false.
    info->connected = status == 1 || status == 4;
    info->externalIp = ip;
    return CMessageBase(info, status);
}

// Sets environment variables for the programs the test starts; puts them back afterwards.
class EnvSet {
public:
    void Set(const std::string& name, const std::string& value)
    {
        const char* old = std::getenv(name.c_str());
        // The previous value, or its absence, is saved before overwriting. If a name is set twice,
        // the destructor walks back in reverse, so the value saved first is restored last and the
        // original comes back.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvSet()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

class OstrelCloudZarvFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = DisplayHarness::MissingTools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        // The test is skipped, not failed, when desktop tools are missing or the frame program was
        // not built.
        const fs::path built = fs::path(ZARV_BINARY_DIR) / "ostrel-cloud-zarv-frame";
        if (::access(built.c_str(), X_OK) != 0)
            GTEST_SKIP() << "ostrel-cloud-zarv-frame is not built (GTK 3 or libnotify missing)";
        // The program with its pictures in a folder of its own, where the test decides whether
        // an updater lies beside it.
        bin_ = root_.path() / "opt" / "zarv";
        logs_ = root_.path() / "logs";
        fs::create_directories(bin_);
        fs::create_directories(logs_);
        // The program and the zarv-tray-* files are copied into bin_, so an updater lies beside
        // the program only when a test puts it there.
        fs::copy_file(built, bin_ / "ostrel-cloud-zarv-frame");
        for (const auto& entry : fs::directory_iterator(ZARV_BINARY_DIR))
            if (entry.path().filename().string().rfind("zarv-tray-", 0) == 0)
                fs::copy_file(entry.path(), bin_ / entry.path().filename());
        record_ = root_.path() / "updater-record";
        // env_ is destroyed before root_, so the variable is restored before the scratch root goes
        // away.
        env_.Set("ZARV_UPDATER_RECORD", record_.string());
    }

    void TearDown() override
    {
        // The tray is stopped before its server and display are torn down, so it does not end from
        // losing them mid-test.
        if (tray_)
            tray_->Stop();
        server_.reset();
        desktop_.reset();
    }

    // The desktop; false (with the test failed) when it does not come up.
    bool StartDesktop(bool notifications = true, bool trayHost = true)
    {
        desktop_ = std::make_unique<DisplayHarness>(root_.path() / "desktop", trayHost, notifications);
        EXPECT_EQ(desktop_->Problem(), "");
        return desktop_->Problem().empty();
    }

    void PutUpdaterBeside()
    {
        // copy_file with default options reports an error when the target exists, so this is
        // called at most once per test.
        fs::copy_file(fs::path(ZARV_BINARY_DIR) / "testbed" / "ZARVUpdater", bin_ / "ZARVUpdater");
    }

    // The service end, then the tray connected to it; false when it did not connect.
    bool StartTray()
    {
        // The server is created before the tray starts, so the pipe exists when the tray tries to
        // connect. The result is whether the tray connected.
        server_ = std::make_unique<ScriptedPipeServer>(kPipe);
        EXPECT_TRUE(server_->Created());
        tray_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            (bin_ / "ostrel-cloud-zarv-frame").string(), "-log", logs_.string(), "-pipe", kPipeArg});
        return server_->WaitForClient();
    }

    std::string Log() const
    {
        std::string all;
        for (const auto& entry : fs::directory_iterator(logs_))
            all += ReadFile(entry.path());
        return all;
    }
    bool WaitForLog(const std::string& text, int count = 1) const
    {
        return WaitUntil([&] {
            const std::string log = Log();
            int seen = 0;
            // The search restarts at at + 1, so overlapping occurrences are counted too.
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++seen;
            return seen >= count;
        });
    }
    int CountInLog(const std::string& text) const
    {
        const std::string log = Log();
        int seen = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++seen;
        return seen;
    }

    // Lines of the updater stand-in's record, without pid and uid.
    std::vector<std::string> UpdaterRuns() const
    {
        std::vector<std::string> runs;
        // Each record line is pid, uid, then the arguments. The space left before the arguments is
        // dropped, so "123 1000 /justcheck" yields "/justcheck".
        std::stringstream lines(ReadFile(record_));
        for (std::string line; std::getline(lines, line);) {
            std::stringstream fields(line);
            std::string pid, uid, rest;
            fields >> pid >> uid;
            std::getline(fields, rest);
            runs.push_back(rest.empty() ? rest : rest.substr(1));
        }
        return runs;
    }
    std::vector<int> UpdaterPids() const
    {
        std::vector<int> pids;
        std::stringstream lines(ReadFile(record_));
        // atoi stops at the first space, leaving just the leading pid.
        for (std::string line; std::getline(lines, line);)
            pids.push_back(std::atoi(line.c_str()));
        return pids;
    }

    // The tray's exit once it ends by itself (at most 30 s), or -1000.
    int TrayExit()
    {
        if (!tray_->WaitForEnd(std::chrono::seconds(30)))
            return -1000;
        const auto& r = tray_->Stop();
        // A tray killed by a signal gives the signal negated, for example SIGTERM gives -15, so it
        // can never be mistaken for an exit code. A tray not ended within 30 s gives -1000 and is
        // left running.
        return r.end == zarv::platform::ProcessResult::End::Exited ? r.exitCode : -r.signal;
    }

    // The tray program's windows that are on screen (icon, menus, dialogs).
    std::size_t VisibleTrayWindows() const
    {
        auto list = desktop_->RunTool({"xdotool", "search", "--onlyvisible", "--classname", "ostrel-cloud-zarv-frame"});
        // Window ids are newline-terminated, so newlines count windows. A failed tool run counts
        // as none.
        return list ? static_cast<std::size_t>(std::count(list->begin(), list->end(), '\n')) : 0;
    }

    // Right-click on the only icon trayer holds; true when the click went out.
    bool RightClickIcon()
    {
        auto trayer = desktop_->RunTool({"xdotool", "search", "--classname", "trayer"});
        if (!trayer || trayer->empty())
            return false;
        // The first id trayer's search prints is taken as its window.
        const std::string window = trayer->substr(0, trayer->find('\n'));
        auto geometry = desktop_->RunTool({"xdotool", "getwindowgeometry", "--shell", window});
        if (!geometry)
            return false;
        std::map<std::string, int> g;
        std::stringstream lines(*geometry);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
        // The click goes to the window's centre: X 100 with WIDTH 24 gives x 112.
        const int x = g["X"] + g["WIDTH"] / 2, y = g["Y"] + g["HEIGHT"] / 2;
        return desktop_->RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "3"})
            .has_value();
    }

    ScratchRoot root_;
    EnvSet env_;
    fs::path bin_, logs_, record_;
    std::unique_ptr<DisplayHarness> desktop_;
    std::unique_ptr<ScriptedPipeServer> server_;
    std::unique_ptr<BackgroundProcess> tray_;
};

TEST_F(OstrelCloudZarvFrameTest, AsksFirstGetsEmbeddedAndShowsOneBalloonPerStatus)
{
    ASSERT_TRUE(StartDesktop());
    ASSERT_TRUE(StartTray());
    ASSERT_TRUE(server_->WaitForReceived(1));
    // The tray's first message, before anything is sent to it, must be a query for info.
    EXPECT_EQ(server_->ReceivedTypes(), (std::vector<int32_t>{MSG_QUERY_INFO}));

    // The service's answer, then one status of each kind, each after the last balloon showed.
    ASSERT_TRUE(server_->Send(CMessageBase(Settings(2, false))));
    ASSERT_TRUE(WaitForLog("Tray icon embedded")) << Log();
    const std::vector<std::pair<int32_t, std::string>> statuses = {
        {1, "External IP: 203.0.113.7, Status: Connected"},
        {4, "External IP: 203.0.113.7, Status: Retrieving location key"},
        {3, "External IP: 203.0.113.7, Status: Ignored"},
        {2, "External IP: Empty, Status: Disconnected"},
    };
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // Status 2 is sent with an empty address, which the balloon shows as "Empty".
        ASSERT_TRUE(server_->Send(Status(statuses[i].first == 2 ? "" : "203.0.113.7", statuses[i].first)));
        ASSERT_TRUE(desktop_->WaitForNotifications(i + 1)) << "status " << statuses[i].first;
        // Only the first balloon is photographed, once dunst's window is visible.
        if (i == 0) {
            // The balloon's window may come a moment after dunst has logged it.
            WaitUntil([&] {
                auto w = desktop_->RunTool({"xdotool", "search", "--onlyvisible", "--class", "dunst"});
                return w && !w->empty();
            });
            EXPECT_FALSE(desktop_->Screenshot("tray-icon-and-balloon").empty());
        }
    }
    const auto shown = desktop_->Notifications();
    ASSERT_EQ(shown.size(), statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(shown[i].summary, "Ostrel Cloud Zarv");
        EXPECT_EQ(shown[i].body, statuses[i].second);
    }
    // A hostile address stays text: the server gets it escaped, so its markup shows it as written.
    ASSERT_TRUE(server_->Send(Status("<b>&amp;", 1)));
    ASSERT_TRUE(desktop_->WaitForNotifications(statuses.size() + 1));
    // Markup characters arrive escaped: < and > become &lt; and &gt;, and the & of "&amp;" becomes
    // &amp;, giving "&amp;amp;".
    EXPECT_EQ(desktop_->Notifications().back().body, "External IP: &lt;b&gt;&amp;amp;, Status: Connected");
    // Statuses and settings draw no replies, so the query is still the only message received.
    EXPECT_EQ(server_->ReceivedTypes(), (std::vector<int32_t>{MSG_QUERY_INFO}));
}

TEST_F(OstrelCloudZarvFrameTest, TheMenuSwitchSendsTheSettingsWithLogDebugFlipped)
{
    ASSERT_TRUE(StartDesktop(false));
    ASSERT_TRUE(StartTray());
    ASSERT_TRUE(server_->Send(CMessageBase(Settings(1, false))));
    ASSERT_TRUE(server_->Send(Status("198.51.100.20", 1)));
    ASSERT_TRUE(WaitForLog("Tray icon embedded")) << Log();
    EXPECT_FALSE(desktop_->Screenshot("tray-icon").empty());

    // An open menu adds a visible window of the tray program, so the count before the click is the
    // baseline.
    const std::size_t before = VisibleTrayWindows();
    ASSERT_TRUE(RightClickIcon());
    ASSERT_TRUE(WaitUntil([&] { return VisibleTrayWindows() > before; })) << "the menu opens";
    EXPECT_FALSE(desktop_->Screenshot("tray-menu").empty());
    // About, Settings... > Log debug info.
    ASSERT_TRUE(desktop_->RunTool({"xdotool", "key", "--delay", "150", "Down", "Down", "Right", "Return"}));
    ASSERT_TRUE(server_->WaitForReceived(2));
    // Index 1 is the message after the initial query.
    const auto sent = server_->Received()[1];
    EXPECT_EQ(sent.type, MSG_MODIFY_SETTINGS);
    ASSERT_TRUE(sent.DataAs<CSettings>());
    EXPECT_TRUE(sent.DataAs<CSettings>()->IsLogDebug());
    // Only log debug is flipped. The tray type of 1 the service sent comes back unchanged.
    EXPECT_EQ(sent.DataAs<CSettings>()->GetTrayType(), 1u);
    EXPECT_TRUE(WaitForLog("Request with CMessageBase::MSG_MODIFY_SETTINGS"));

    // The About box from the same menu.
    ASSERT_TRUE(RightClickIcon());
    ASSERT_TRUE(desktop_->RunTool({"xdotool", "key", "--delay", "150", "Down", "Return"}));
    ASSERT_TRUE(WaitUntil([&] {
        auto about = desktop_->RunTool({"xdotool", "search", "--onlyvisible", "--name", "About Ostrel Cloud Zarv"});
        return about && !about->empty();
    })) << "the About box opens";
    EXPECT_FALSE(desktop_->Screenshot("tray-about").empty());
}

TEST_F(OstrelCloudZarvFrameTest, ARestartedTrayHostGetsTheIconBackButNotAfterType0)
{
    // No notification area at first: the icon appears once one starts.
    ASSERT_TRUE(StartDesktop(false, false));
    ASSERT_TRUE(StartTray());
    ASSERT_TRUE(server_->Send(CMessageBase(Settings(1, false))));
    ASSERT_TRUE(server_->Send(Status("192.0.2.44", 1)));
    ASSERT_TRUE(desktop_->StartTrayHost());
    ASSERT_TRUE(WaitForLog("Tray icon embedded")) << Log();
    desktop_->StopTrayHost();
    // Stopping the host must be noticed, and a new host must embed the icon again, making two
    // embeddings.
    ASSERT_TRUE(WaitForLog("Tray icon lost its notification area"));
    ASSERT_TRUE(desktop_->StartTrayHost());
    ASSERT_TRUE(WaitForLog("Tray icon embedded", 2)) << Log();

    // Type 0 takes the icon away; a tray host that starts then has nothing to embed.
    ASSERT_TRUE(server_->Send(CMessageBase(Settings(0, false))));
    // After type 0 removes the icon, a newly started host must not raise the embedding count above
    // 2.
    ASSERT_TRUE(WaitForLog("Tray icon removed"));
    desktop_->StopTrayHost();
    ASSERT_TRUE(desktop_->StartTrayHost());
    EXPECT_FALSE(desktop_->Screenshot("tray-host-after-type-0").empty());
    EXPECT_EQ(CountInLog("Tray icon embedded"), 2) << Log();
    // Until settings with another type come.
    ASSERT_TRUE(server_->Send(CMessageBase(Settings(1, false))));
    // Settings with type 1 bring the icon back as the third embedding.
    ASSERT_TRUE(WaitForLog("Tray icon embedded", 3)) << Log();
}

TEST_F(OstrelCloudZarvFrameTest, StopIsAnsweredOnceAndTheTrayEnds)
{
    ASSERT_TRUE(StartDesktop(false));
    ASSERT_TRUE(StartTray());
    ASSERT_TRUE(server_->Send(CMessageBase(Settings(1, false))));
    ASSERT_TRUE(server_->SendType(MSG_STOP));
    // One stop gives exit 0, exactly one stop response, a closed pipe and a single icon removal.
    EXPECT_EQ(TrayExit(), 0);
    ASSERT_TRUE(server_->WaitForClientGone());
    EXPECT_EQ(server_->ReceivedTypes(), (std::vector<int32_t>{MSG_QUERY_INFO, MSG_STOP_RESPONSE}));
    EXPECT_EQ(CountInLog("Remove Tray Icon"), 1);
}

TEST_F(OstrelCloudZarvFrameTest, TheServiceGoneOrABadFrameEndsTheTray)
{
    ASSERT_TRUE(StartDesktop(false));
    // Each round starts a fresh tray and server but shares the log folder, so the final count of 3
    // removals is one per round.
    for (const char* how : {"killed server", "oversized frame", "signal"}) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(StartTray());
        ASSERT_TRUE(server_->WaitForReceived(1));
        if (std::string(how) == "killed server") {
            server_->Close();
        } else if (std::string(how) == "oversized frame") {
            const uint32_t huge = 64u * 1024 * 1024;
            // Only the 4 bytes of a 64 MiB length are sent. The tray must end with exit 0 rather
            // than wait for that much data.
            ASSERT_TRUE(server_->SendRaw(std::string(reinterpret_cast<const char*>(&huge), 4)));
        } else {
            ::kill(tray_->Pid(), SIGTERM);
        }
        EXPECT_EQ(TrayExit(), 0);
        tray_.reset();
        server_.reset();
    }
    EXPECT_EQ(CountInLog("Remove Tray Icon"), 3);
}

TEST_F(OstrelCloudZarvFrameTest, WithoutThePipeTheTrayDoesNotStart)
{
    ASSERT_TRUE(StartDesktop(false));
    tray_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        (bin_ / "ostrel-cloud-zarv-frame").string(), "-log", logs_.string(), "-pipe", kPipeArg});
    // With no server behind the pipe, the tray exits 1 and logs its failed CreateFile.
    EXPECT_EQ(TrayExit(), 1);
    EXPECT_NE(Log().find("CreateFile "), std::string::npos) << Log();
}

TEST_F(OstrelCloudZarvFrameTest, AnUpdateRequestRunsCheckThenInstallation)
{
    ASSERT_TRUE(StartDesktop(false));
    PutUpdaterBeside();
    env_.Set("ZARV_UPDATER_CHECK_EXIT", "0");
    // The install run writes 300000 bytes and exits 3. The log must show that code with output
    // starting "xxxx", and the runs must be the check followed by the installation.
    env_.Set("ZARV_UPDATER_INSTALL_OUTPUT", "300000"); // more than a pipe holds
    env_.Set("ZARV_UPDATER_INSTALL_EXIT", "3");
    ASSERT_TRUE(StartTray());
    ASSERT_TRUE(server_->SendType(MSG_CHECK_UPDATE));
    ASSERT_TRUE(WaitForLog("Updater exit code: 3 output: xxxx")) << Log();
    EXPECT_EQ(UpdaterRuns(), (std::vector<std::string>{"/justcheck", "/silentall -nofreqcheck"}));
}

TEST_F(OstrelCloudZarvFrameTest, AnInstallationIgnoringSigtermIsKilledWhenTheTrayCloses)
{
    ASSERT_TRUE(StartDesktop(false));
    PutUpdaterBeside();
    env_.Set("ZARV_UPDATER_CHECK_EXIT", "0");
    env_.Set("ZARV_UPDATER_INSTALL_HANG", "1");
    env_.Set("ZARV_UPDATER_IGNORE_TERM", "1");
    ASSERT_TRUE(StartTray());
    ASSERT_TRUE(server_->SendType(MSG_CHECK_UPDATE));
    // Two record lines mean both the check and the installation started. The second pid is the
    // installation.
    ASSERT_TRUE(WaitUntil([&] { return UpdaterRuns().size() == 2; }));
    const int installer = UpdaterPids()[1];
    // Signal 0 only tests whether the process exists.
    ASSERT_EQ(::kill(installer, 0), 0) << "the installation runs";
    // Another request meanwhile is skipped.
    ASSERT_TRUE(server_->SendType(MSG_CHECK_UPDATE));
    ASSERT_TRUE(WaitForLog("Update check skipped: an updater run is in progress"));

    ASSERT_TRUE(server_->SendType(MSG_STOP));
    EXPECT_EQ(TrayExit(), 0);
    // The installation ignores SIGTERM, yet it must be gone once the tray has ended.
    EXPECT_NE(::kill(installer, 0), 0) << "no updater is left after the tray";
    // The skipped request added no third run.
    EXPECT_EQ(UpdaterRuns().size(), 2u);
    EXPECT_EQ(server_->ReceivedTypes(), (std::vector<int32_t>{MSG_QUERY_INFO, MSG_STOP_RESPONSE}));
}

TEST_F(OstrelCloudZarvFrameTest, AnUpdaterThatCannotStartMeansNoUpdate)
{
    ASSERT_TRUE(StartDesktop(false));
    for (const char* how : {"missing", "not executable"}) {
        SCOPED_TRACE(how);
        if (std::string(how) == "not executable") {
            PutUpdaterBeside();
            // Read and write for the owner only, so the file cannot be executed.
            fs::permissions(bin_ / "ZARVUpdater", fs::perms::owner_read | fs::perms::owner_write);
        }
        ASSERT_TRUE(StartTray());
        ASSERT_TRUE(server_->SendType(MSG_CHECK_UPDATE));
        // The log folder is shared across rounds, so the second round waits for a second message.
        ASSERT_TRUE(WaitForLog("Update check not possible: ", std::string(how) == "missing" ? 1 : 2)) << Log();
        ASSERT_TRUE(server_->SendType(MSG_STOP));
        EXPECT_EQ(TrayExit(), 0);
        tray_.reset();
        server_.reset();
    }
    // An updater that cannot start leaves no record at all.
    EXPECT_TRUE(UpdaterRuns().empty());
}

TEST_F(OstrelCloudZarvFrameTest, WithoutAUsableLogFolderTheTrayRunsAndSaysSoOnce)
{
    ASSERT_TRUE(StartDesktop(false));
    const fs::path file = root_.path() / "a-file";
    // A regular file stands where a folder is expected.
    std::ofstream(file) << "not a folder";
    for (const fs::path& folder : {root_.path() / "missing", file}) {
        SCOPED_TRACE(folder.string());
        // Server and tray are made by hand because StartTray always passes logs_.
        server_ = std::make_unique<ScriptedPipeServer>(kPipe);
        tray_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            (bin_ / "ostrel-cloud-zarv-frame").string(), "-log", folder.string(), "-pipe", kPipeArg});
        ASSERT_TRUE(server_->WaitForClient());
        ASSERT_TRUE(server_->WaitForReceived(1));
        EXPECT_EQ(server_->ReceivedTypes(), (std::vector<int32_t>{MSG_QUERY_INFO}));
        ASSERT_TRUE(server_->SendType(MSG_STOP));
        ASSERT_TRUE(tray_->WaitForEnd(std::chrono::seconds(30)));
        const auto& r = tray_->Stop();
        EXPECT_EQ(r.exitCode, 0);
        std::size_t lines = 0;
        // Occurrences of the program-name prefix in its output are counted. Exactly one such line
        // must appear even though logging stays impossible the whole run.
        for (std::size_t at = r.output.find("ostrel-cloud-zarv-frame: "); at != std::string::npos;
             at = r.output.find("ostrel-cloud-zarv-frame: ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << r.output;
        // The tray must not create the missing folder.
        EXPECT_FALSE(fs::exists(root_.path() / "missing")) << "no folder is made";
        tray_.reset();
        server_.reset();
    }
}
