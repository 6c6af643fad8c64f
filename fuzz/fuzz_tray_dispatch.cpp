// What the service sends, through the tray's own handling: bytes -> codec -> the tray's
// dispatcher -> the icon logic, with a recording shell in place of GTK. Whatever arrives, the
// tooltip is valid UTF-8 of at most 127 UTF-16 units, a balloon's body at most 255 and its title
// at most 63; nothing throws; a stop is answered once. Settings with display type 2 are stored
// first, so status messages show balloons.
#include "common/config/Logging.h"
#include "common/ipc/MessageCodec.h"
#include "fuzz/FuzzCheck.h"
#include "platform/TextConv.h"
#include "tests/support/FakeSystemTray.h"
#include "tests/support/FakeTrayHost.h"
#include "tray/core/MessageFrameDispatcher.h"
#include "tray/core/OsnSystemTray.h"
#include "tray/core/TrayTexts.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The UI thread is this one: a posted task runs at once.
class InlineUi : public IUiQueue {
public:
    void Post(std::function<void()> task) override { task(); }
};

// What the application object does with a dispatched message.
class Target : public CFrameUiTarget {
public:
    Target(COsnSystemTray& tray, zarv::test::FakeTrayHost& host) : tray(tray), host(host) {}
    void OnSettings(const CSettingsPtr& settings) override
    {
        host.settings = settings;
        tray.ApplyTrayType();
    }
    void OnStatus(const std::shared_ptr<CMessageInfoData>& info) override { tray.UpdateStatus(*info); }
    void OnCheckUpdate() override { tray.OnCheckUpdate(); }

private:
    COsnSystemTray& tray;
    zarv::test::FakeTrayHost& host;
};

// Counts what the tray writes back.
class CountingPipe : public IFramePipe {
public:
    bool ReadFrame(std::string&) override { return false; }
    bool WriteMessage(const std::string& text) override
    {
        zarv::fuzz::Check(CMessageCodec::Deserialize(text).type == MSG_STOP_RESPONSE);
        ++written;
        return true;
    }
    void Stop() override {}
    int written = 0;
};

bool ValidWithin(const std::string& text, std::size_t limit)
{
    return zarv::text::Utf16ToUtf8(zarv::text::Utf8ToUtf16(text)) == text && zarv::tray::Utf16Length(text) <= limit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (zarv::log::DiscardRecords(), zarv::log::SetLogFilter(false), true);
    (void)quiet;

    CMessageBase message;
    try {
        message = CMessageCodec::Deserialize(reinterpret_cast<const char*>(data), size);
    } catch (const CMessageCodecError&) {
        return 0;
    }

    auto shell = std::make_shared<zarv::test::FakeSystemTray>();
    shell->SetHostRunning(true);
    zarv::test::FakeTrayHost host;
    auto tray = std::make_shared<COsnSystemTray>(shell, host, nullptr);
    shell->SetEvents(tray);
    tray->Create();
    host.settings = zarv::test::TraySettings(2);
    tray->ApplyTrayType();

    auto target = std::make_shared<Target>(*tray, host);
    auto pipe = std::make_shared<CountingPipe>();
    CMessageFrameDispatcher dispatcher(std::make_shared<InlineUi>(), target, std::make_shared<CMessageSender>(pipe),
                                       std::weak_ptr<CFramePipeThread>());
    dispatcher.Dispatch(message);

    zarv::fuzz::Check(ValidWithin(shell->tooltip, zarv::tray::kTooltipLimit));
    for (const auto& b : shell->balloons) {
        zarv::fuzz::Check(ValidWithin(b.body, zarv::tray::kBalloonTextLimit));
        zarv::fuzz::Check(ValidWithin(b.title, zarv::tray::kBalloonTitleLimit));
        zarv::fuzz::Check(!b.body.empty());
    }
    zarv::fuzz::Check(pipe->written == (message.type == MSG_STOP ? 1 : 0));
    // The menu still works on whatever settings came.
    tray->OnIconRightClick();
    tray->OnMenuCommand(trayid::kShowBalloon);
    tray->OnClose();
    zarv::fuzz::Check(!shell->visible);
    return 0;
}
