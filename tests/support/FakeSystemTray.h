#pragma once
// A notification-area shell that records what the tray logic asks of it, and checks that it is
// only ever called on the thread that made it (the UI thread of the tests).
#include "tray/core/SystemTray.h"

#include <string>
#include <thread>
#include <vector>

namespace zarv::test {

class FakeSystemTray : public CSystemTray {
public:
    struct Balloon {
        std::string title;
        std::string body;
        TrayImage image;
        unsigned timeoutSeconds;
    };

    void SetEvents(std::weak_ptr<CSystemTrayEvents> e) override { Note("SetEvents"); events = std::move(e); }
    void ShowIcon() override
    {
        Note("ShowIcon");
        visible = true;
        if (hostRunning && !embedded)
            Embed(true);
    }
    void RemoveIcon() override
    {
        Note("RemoveIcon");
        visible = false;
        embedded = false;
    }
    bool IsEmbedded() override { Note("IsEmbedded"); return embedded; }
    void SetIconImage(TrayImage i) override { Note("SetIconImage"); image = i; }
    void SetTooltip(const std::string& text) override { Note("SetTooltip"); tooltip = text; }
    void ShowBalloon(const std::string& title, const std::string& body, TrayImage i, unsigned timeout) override
    {
        Note("ShowBalloon");
        balloons.push_back({title, body, i, timeout});
        balloonShowing = true;
    }
    void ClearBalloon() override { Note("ClearBalloon"); balloonShowing = false; }
    void PopupMenu(const MenuChecks& checks) override { Note("PopupMenu"); menus.push_back(checks); }
    void ShowAbout() override { Note("ShowAbout"); ++aboutShown; aboutOpen = true; }
    void CloseAbout() override
    {
        Note("CloseAbout");
        if (aboutOpen) {
            aboutOpen = false;
            if (auto e = events.lock())
                e->OnAboutClosed();
        }
    }
    void EndMessageLoop() override { Note("EndMessageLoop"); ++loopEnded; }

    // A notification area starts (the visible icon gets embedded) or goes away.
    void SetHostRunning(bool running)
    {
        hostRunning = running;
        if (running && visible && !embedded)
            Embed(true);
        else if (!running && embedded)
            Embed(false);
    }

    std::weak_ptr<CSystemTrayEvents> events;
    bool hostRunning = false;
    bool visible = false;
    bool embedded = false;
    TrayImage image = TrayImage::Application;
    std::string tooltip;
    std::vector<Balloon> balloons;
    bool balloonShowing = false;
    std::vector<MenuChecks> menus;
    int aboutShown = 0;
    bool aboutOpen = false;
    int loopEnded = 0;
    std::vector<std::string> calls;
    // Calls that came from another thread than the one that made the fake.
    int foreignThreadCalls = 0;

private:
    void Note(const char* what)
    {
        calls.push_back(what);
        if (std::this_thread::get_id() != owner)
            ++foreignThreadCalls;
    }
    void Embed(bool on)
    {
        embedded = on;
        if (auto e = events.lock())
            e->OnEmbeddedChanged(on);
    }
    std::thread::id owner = std::this_thread::get_id();
};

} // namespace zarv::test
