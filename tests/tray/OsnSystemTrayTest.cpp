/*
 * Tests COsnSystemTray through a fake shell and a fake host. The shell records every call, along
 * with the tooltip, balloons, menus, visibility and embedding. The host holds the settings the
 * tray applies and collects the messages it sends. The Tray fixture wires shell events to the tray
 * before Create, stores settings before applying them, and feeds status updates the way the
 * service would. Each test drives the tray through these helpers and checks what reaches the shell
 * or the host.
 */
#include "tray/core/OsnSystemTray.h"

#include "platform/TextConv.h"
#include "support/FakeSystemTray.h"
#include "support/FakeTrayHost.h"
#include "support/LogRecorder.h"
#include "tray/core/TrayTexts.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zarv::test;

namespace {

// Members initialise in declaration order, so the shell and host already exist when the tray's
// constructor receives them.
struct Tray {
    std::shared_ptr<FakeSystemTray> shell = std::make_shared<FakeSystemTray>();
    FakeTrayHost host;
    std::shared_ptr<COsnSystemTray> tray = std::make_shared<COsnSystemTray>(shell, host, nullptr);

    Tray()
    {
        // The shell must know the tray before Create, so notification-area starts and stops
        // reported by SetHostRunning reach it.
        shell->SetEvents(tray);
        tray->Create();
    }
    void Settings(unsigned type, bool logDebug = false)
    {
        // The tray reads the settings the host holds, so they are stored before ApplyTrayType
        // runs.
        host.settings = TraySettings(type, logDebug);
        tray->ApplyTrayType();
    }
    void Status(const std::string& ip, int32_t status)
    {
        // The info is always marked connected, so only the status code selects the text.
        CNetworkDynamicInfo info;
        info.connected = true;
        info.externalIp = ip;
        tray->UpdateStatus(CMessageInfoData(info, status));
    }
};

bool ValidUtf8(const std::string& s)
{
    // Converting to UTF-16 and back returns the string unchanged only when it is valid UTF-8,
    // since invalid bytes come back replaced.
    return zarv::text::Utf16ToUtf8(zarv::text::Utf8ToUtf16(s)) == s;
}

// Leaves the log filter as the other tests expect it.
struct FilterRestore {
    ~FilterRestore() { zarv::log::SetLogFilter(true); }
};

} // namespace

TEST(OsnSystemTrayTest, StatusTextsForEveryStatusAndAddress)
{
    struct Case {
        std::string ip;
        int32_t status;
        std::string tooltip;
    };
    // 127 minus the 13 characters of "External IP: " leaves 114. A 500-character address therefore
    // keeps 114 'a's and loses the ", Status" part.
    const std::string cut(127 - std::string("External IP: ").size(), 'a');
    // Statuses outside 1 to 4 give an empty tooltip. Invalid bytes become U+FFFD, and the address
    // ends at an embedded NUL.
    const Case cases[] = {
        {"203.0.113.7", 1, "External IP: 203.0.113.7, Status: Connected"},
        {"203.0.113.7", 2, "External IP: 203.0.113.7, Status: Disconnected"},
        {"203.0.113.7", 3, "External IP: 203.0.113.7, Status: Ignored"},
        {"203.0.113.7", 4, "External IP: 203.0.113.7, Status: Retrieving location key"},
        {"", 2, "External IP: Empty, Status: Disconnected"},
        {"203.0.113.7", 0, ""},
        {"203.0.113.7", 5, ""},
        {"203.0.113.7", -1, ""},
        // Hostile addresses: the text stays plain, valid and within the record's 127 characters.
        {"<b>&amp;", 1, "External IP: <b>&amp;, Status: Connected"},
        {"\xff\xfe" "1.2", 1, "External IP: \xef\xbf\xbd\xef\xbf\xbd" "1.2, Status: Connected"},
        {std::string("1.2.3.4\0<evil>", 14), 1, "External IP: 1.2.3.4, Status: Connected"},
        {std::string(500, 'a'), 1, "External IP: " + cut},
        // A character outside the BMP that does not fit whole is left out, not split.
        {std::string(cut.size() - 1, 'a') + "\xf0\x9f\x98\x80", 1, "External IP: " + std::string(cut.size() - 1, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip.substr(0, 40) + " status " + std::to_string(c.status));
        // A new fixture for each case, so no tooltip or balloon carries over.
        Tray t;
        t.Settings(1);
        t.Status(c.ip, c.status);
        EXPECT_EQ(t.shell->tooltip, c.tooltip);
        EXPECT_TRUE(ValidUtf8(t.shell->tooltip));
        // Length is counted in UTF-16 units. In the last case, 13 + 113 + 2 for the emoji gives
        // 128, so the emoji must go.
        EXPECT_LE(zarv::tray::Utf16Length(t.shell->tooltip), 127u);
        EXPECT_TRUE(t.shell->balloons.empty()) << "display type 1 shows no balloon";
    }
}

TEST(OsnSystemTrayTest, DisplayTypesDecideIconAndBalloons)
{
    struct Case {
        unsigned type;
        bool shown;
        bool balloon;
    };
    // Type 0 hides the icon, type 2 alone adds balloons, and any other value up to 2147483647
    // shows the icon without them.
    const Case cases[] = {
        {0, false, false}, {1, true, false}, {2, true, true}, {3, true, false}, {2147483647u, true, false},
        // As a signed value this is negative: it changes nothing, so the icon stays hidden.
        {2147483648u, false, false}, {4294967295u, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Tray t;
        // With the notification area running, the icon embeds as soon as it is shown.
        t.shell->SetHostRunning(true);
        t.Settings(c.type);
        EXPECT_EQ(t.shell->visible, c.shown);
        EXPECT_EQ(t.tray->IconShown(), c.shown);
        // Two status changes in a row, so type 2 produces two balloons.
        t.Status("203.0.113.7", 1);
        t.Status("203.0.113.7", 2);
        if (!c.balloon) {
            EXPECT_TRUE(t.shell->balloons.empty());
            continue;
        }
        ASSERT_EQ(t.shell->balloons.size(), 2u);
        EXPECT_EQ(t.shell->balloons[1].title, "Ostrel Cloud Zarv");
        EXPECT_EQ(t.shell->balloons[1].body, "External IP: 203.0.113.7, Status: Disconnected");
        EXPECT_EQ(t.shell->balloons[1].image, TrayImage::Disconnected);
        EXPECT_EQ(t.shell->balloons[1].timeoutSeconds, 10u);
        // The first balloon is cleared before the second shows.
        const auto& calls = t.shell->calls;
        // The second ShowBalloon is found by searching again just past the first.
        const auto second = std::find(std::find(calls.begin(), calls.end(), "ShowBalloon") + 1, calls.end(), "ShowBalloon");
        ASSERT_NE(second, calls.end());
        EXPECT_NE(std::find(calls.begin(), second, "ClearBalloon"), second);
        // The clear must come immediately before the second show, not just somewhere earlier.
        EXPECT_EQ(*(second - 1), "ClearBalloon");
    }
}

TEST(OsnSystemTrayTest, TheIconFollowsEachSettingsMessage)
{
    Tray t;
    t.shell->SetHostRunning(true);
    EXPECT_FALSE(t.shell->visible) << "hidden until the first settings";
    // A status that arrives before any settings only updates the stored tooltip.
    t.Status("203.0.113.7", 1);
    EXPECT_FALSE(t.shell->visible);
    EXPECT_TRUE(t.shell->balloons.empty()) << "no balloon without settings";
    EXPECT_EQ(t.shell->tooltip, "External IP: 203.0.113.7, Status: Connected") << "kept for when it shows";

    t.Settings(1);
    EXPECT_TRUE(t.shell->visible);
    EXPECT_EQ(t.shell->tooltip, "External IP: 203.0.113.7, Status: Connected");
    EXPECT_EQ(t.shell->image, TrayImage::Connected);
    // A value of 2147483648 or more keeps whatever state the previous type left: visible after 1,
    // hidden after 0.
    t.Settings(2147483648u);
    EXPECT_TRUE(t.shell->visible) << "a value of 2147483648 or more changes nothing";
    t.Settings(0);
    EXPECT_FALSE(t.shell->visible);
    t.Settings(2147483648u);
    EXPECT_FALSE(t.shell->visible);
    t.Settings(2);
    EXPECT_TRUE(t.shell->visible) << "a later settings message with another type brings it back";
}

TEST(OsnSystemTrayTest, ANotificationAreaThatStartsOrRestartsGetsTheIconButNotAfterType0)
{
    Tray t;
    t.Settings(1);
    EXPECT_TRUE(t.shell->visible);
    EXPECT_FALSE(t.shell->embedded);
    // The tray stays visible but waits to add the icon until a notification area exists.
    EXPECT_TRUE(t.tray->AddPending()) << "no notification area yet";
    t.Status("198.51.100.1", 4);

    t.shell->SetHostRunning(true);
    EXPECT_TRUE(t.shell->embedded);
    EXPECT_FALSE(t.tray->AddPending());
    EXPECT_EQ(t.shell->tooltip, "External IP: 198.51.100.1, Status: Retrieving location key");

    t.shell->SetHostRunning(false);
    EXPECT_TRUE(t.tray->AddPending());
    // Clearing the fake's tooltip proves the restart writes it again rather than leaving the old
    // one.
    t.shell->tooltip.clear();
    t.shell->SetHostRunning(true);
    EXPECT_TRUE(t.shell->embedded);
    EXPECT_EQ(t.shell->tooltip, "External IP: 198.51.100.1, Status: Retrieving location key") << "re-applied";

    // After type 0, a restart of the notification area neither adds nor shows the icon.
    t.Settings(0);
    t.shell->SetHostRunning(false);
    t.shell->SetHostRunning(true);
    EXPECT_FALSE(t.shell->visible);
    EXPECT_FALSE(t.shell->embedded);
    EXPECT_FALSE(t.tray->IconShown());
}

TEST(OsnSystemTrayTest, MenuChecksAndTheTwoSwitches)
{
    // Declared first so it is destroyed last and resets the filter even if an ASSERT leaves early.
    FilterRestore restore;
    LogRecorder log;
    Tray t;
    // Before the first settings: no marks, and the switches do nothing.
    t.tray->OnIconRightClick();
    ASSERT_EQ(t.shell->menus.size(), 1u);
    EXPECT_EQ(t.shell->menus[0], (MenuChecks{false, false}));
    t.tray->OnMenuCommand(trayid::kLogDebug);
    t.tray->OnMenuCommand(trayid::kShowBalloon);
    EXPECT_TRUE(t.host.sent.empty());
    EXPECT_FALSE(log.ContainsPrefix("Request with"));

    // Log debug info: flipped in the stored settings, applied to the filter at once, sent.
    t.Settings(2, false);
    t.tray->OnIconRightClick();
    // The checks are {log debug, show balloon}; type 2 marks the balloon entry.
    EXPECT_EQ(t.shell->menus.back(), (MenuChecks{false, true}));
    // Two toggles go from false to true and back. Each one changes the filter, the stored settings
    // and the sent copy, and logs one request, for a total of two.
    for (bool expected : {true, false}) {
        SCOPED_TRACE(expected);
        t.tray->OnMenuCommand(trayid::kLogDebug);
        EXPECT_EQ(zarv::log::IsEnabled(zarv::log::debug), expected);
        ASSERT_FALSE(t.host.sent.empty());
        const auto sent = t.host.sent.back().DataAs<CSettings>();
        ASSERT_TRUE(sent);
        EXPECT_EQ(t.host.sent.back().type, MSG_MODIFY_SETTINGS);
        EXPECT_EQ(sent->IsLogDebug(), expected);
        EXPECT_EQ(t.host.settings->IsLogDebug(), expected);
        t.tray->OnIconRightClick();
        EXPECT_EQ(t.shell->menus.back(), (MenuChecks{expected, true}));
    }
    const auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Request with CMessageBase::MSG_MODIFY_SETTINGS"), 2);

    // Show Balloon: 2 and 1 swap, any other value goes out unchanged; the icon waits for the echo.
    struct Case {
        unsigned before;
        unsigned sent;
    };
    // Types 2 and 1 swap with each other, while 0 and 3 go out unchanged.
    for (const Case c : {Case{2, 1}, Case{1, 2}, Case{0, 0}, Case{3, 3}}) {
        SCOPED_TRACE(c.before);
        Tray s;
        s.Settings(c.before);
        // The shell's call count before the command, to show the switch itself touches no icon.
        const auto shellCalls = s.shell->calls.size();
        s.tray->OnMenuCommand(trayid::kShowBalloon);
        ASSERT_EQ(s.host.sent.size(), 1u);
        EXPECT_EQ(s.host.sent[0].DataAs<CSettings>()->GetTrayType(), c.sent);
        EXPECT_EQ(s.shell->calls.size(), shellCalls) << "the icon does not change here";
    }
}

TEST(OsnSystemTrayTest, TheAboutBoxOpensOnceAtATime)
{
    Tray t;
    t.tray->OnMenuCommand(trayid::kAbout);
    // A second About command while the box is open does nothing. After CloseAbout, the next
    // command opens it again.
    t.tray->OnMenuCommand(trayid::kAbout);
    EXPECT_EQ(t.shell->aboutShown, 1);
    t.shell->CloseAbout();
    t.tray->OnMenuCommand(trayid::kAbout);
    EXPECT_EQ(t.shell->aboutShown, 2);
    EXPECT_TRUE(t.tray->AboutOpen());
}

TEST(OsnSystemTrayTest, CloseRemovesTheIconOnceAndEverythingAfterDoesNothing)
{
    LogRecorder log;
    Tray t;
    t.shell->SetHostRunning(true);
    t.Settings(2);
    t.tray->OnMenuCommand(trayid::kAbout);
    t.tray->OnClose();
    // The second close repeats nothing: "Remove Tray Icon" is logged only once.
    t.tray->OnClose();
    EXPECT_FALSE(t.shell->visible);
    EXPECT_FALSE(t.shell->aboutOpen) << "the About box goes with the program";
    const auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Remove Tray Icon"), 1);

    // From here on, status, settings, menu, switches and notification-area restarts must add no
    // shell call and send no message.
    const auto calls = t.shell->calls.size();
    t.Status("203.0.113.7", 1);
    t.Settings(1);
    t.tray->OnIconRightClick();
    t.tray->OnMenuCommand(trayid::kLogDebug);
    t.shell->SetHostRunning(false);
    t.shell->SetHostRunning(true);
    EXPECT_EQ(t.shell->calls.size(), calls);
    EXPECT_TRUE(t.host.sent.empty());
}
