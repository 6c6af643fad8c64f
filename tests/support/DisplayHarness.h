#pragma once
// A desktop for the tray tests: Xvfb on a free display (-displayfd), DISPLAY set, then a private
// session bus (dbus-run-session) with DBUS_SESSION_BUS_ADDRESS set, trayer as the notification
// area and dunst as the notification server, whose rule script appends every notification to a
// log. The variables are set in this process (so programs it starts inherit them) and restored
// afterwards. Screenshots go to <build>/screenshots. Used by one thread.
#include "support/BackgroundProcess.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarv::test {

class DisplayHarness {
public:
    struct Notification {
        std::string app;
        std::string summary;
        std::string body;
        std::string icon;
    };

    // `work` holds the configuration, logs and scripts. Starts the display, the bus, trayer and
    // dunst; whatever is missing or fails is in Problem().
    explicit DisplayHarness(const std::filesystem::path& work, bool trayHost = true, bool notifications = true);
    ~DisplayHarness();
    DisplayHarness(const DisplayHarness&) = delete;
    DisplayHarness& operator=(const DisplayHarness&) = delete;

    // Empty when everything runs; else why not (for GTEST_SKIP or a failure).
    const std::string& Problem() const { return problem_; }
    // The tools the harness needs that are not on PATH, as a skip reason; empty when all are.
    static std::string MissingTools();

    const std::string& Display() const { return display_; }

    // The notification area goes away or comes (back).
    void StopTrayHost();
    bool StartTrayHost();

    // Notifications dunst has seen, in order.
    std::vector<Notification> Notifications() const;
    // Waits, at most 15 s, for `count` notifications in all.
    bool WaitForNotifications(std::size_t count) const;

    // The whole screen as <build>/screenshots/<name>.png; the path, or empty on failure.
    std::filesystem::path Screenshot(const std::string& name) const;

    // Runs an X tool (xdotool, xwininfo, ...) against the display; its standard output.
    std::optional<std::string> RunTool(const std::vector<std::string>& argv, int limitMs = 10000) const;

private:
    bool StartDisplay();
    bool StartBus();
    bool StartNotifications();
    void SetEnv(const char* name, const std::string& value);

    std::filesystem::path work_;
    std::string problem_;
    std::string display_;
    std::unique_ptr<BackgroundProcess> xvfb_;
    std::unique_ptr<BackgroundProcess> bus_;
    int busSleeper_ = 0;
    std::unique_ptr<BackgroundProcess> trayer_;
    std::unique_ptr<BackgroundProcess> dunst_;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

// Waits (polling, at most `limitMs`) until `done` holds; whether it did.
bool WaitUntil(const std::function<bool()>& done, int limitMs = 15000);

} // namespace zarv::test
