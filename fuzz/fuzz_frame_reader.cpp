// What a tray sends, end to end on the service's side: the input is split into pipe messages
// (each a 2-byte little-endian length and that many bytes), read as frames, decoded and
// dispatched against a stand-in service whose settings live in a scratch folder.
// Properties: nothing crashes; no read asks for more than the frame bound; the scratch folder
// holds config.ini and nothing else; in it only TrayType (1 or 2) and LogDebug may change;
// nothing is read after a stop response.
#include "FuzzCheck.h"
#include "common/config/Logging.h"
#include "common/ipc/FrameReader.h"
#include "common/ipc/MessageCodec.h"
#include "service/tray_link/MessageServiceDispatcher.h"
#include "tests/support/TrayLinkFakes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using zarv::fuzz::Check;
namespace fs = std::filesystem;

namespace {

fs::path g_dir;
fs::path g_root;

const char* const kConfig = "[ApplicationSettings]\nTrayType=1\nLogDebug=0\nTestMode=0\n"
                            "[OSNServerInfoSection]\nOSNServerUrl=https://cloud.example\n"
                            "[BypassIPs]\nIPList=198.51.100.1\n";

class InputMessages : public IPipeMessageSource {
public:
    InputMessages(const uint8_t* data, size_t size) : at(data), end(data + size) {}
    uint32_t ReadPipeMessage(void* buffer, uint32_t size, uint32_t& got) override
    {
        Check(size <= kMaxFrameLength);
        got = 0;
        if (end - at < 2)
            return 109; // the tray went away
        const size_t length = std::min<size_t>(static_cast<size_t>(at[0] | at[1] << 8), static_cast<size_t>(end - at - 2));
        at += 2;
        got = static_cast<uint32_t>(std::min<size_t>(length, size));
        std::memcpy(buffer, at, got);
        at += length;
        return length > size ? 234 : 0;
    }

private:
    const uint8_t* at;
    const uint8_t* end;
};

// The tree with TrayType and LogDebug taken out.
CSettings::Tree WithoutTrayKeys(CSettings::Tree tree)
{
    if (auto app = tree.get_child_optional("ApplicationSettings")) {
        app->erase("TrayType");
        app->erase("LogDebug");
    }
    return tree;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const fs::path shm("/dev/shm");
    g_dir = (fs::is_directory(shm) ? shm : fs::temp_directory_path()) / ("zarv-fuzz-frames-" + std::to_string(::getpid()));
    g_root = g_dir / "root";
    fs::create_directories(g_root);
    zarv::log::InitLogging((g_dir / "log").wstring());
    zarv::log::SetLogFilter(false);
    std::atexit([] {
        zarv::log::ShutdownLogging();
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_dir.empty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    const fs::path config = g_root / "config.ini";
    std::ofstream(config, std::ios::binary | std::ios::trunc) << kConfig;

    auto service = std::make_shared<zarv::test::FakeTrayLinkService>();
    auto messenger = std::make_shared<zarv::test::RecordingTrayMessenger>();
    service->messenger = messenger;
    service->settings = std::make_shared<CSettings>(config.wstring());
    service->settings->Load(false);
    const CSettings::Tree before = WithoutTrayKeys(service->settings->GetTree());
    CMessageServiceDispatcher dispatcher(service);

    InputMessages input(data, size);
    std::string body;
    for (;;) {
        const FrameRead r = ReadFrame(input, body);
        if (r.status != FrameRead::Status::Message)
            break;
        Check(body.size() <= kMaxFrameLength);
        if (body.empty())
            continue;
        CMessageBase message;
        try {
            message = CMessageCodec::Deserialize(body);
        } catch (const CMessageCodecError&) {
            continue;
        }
        dispatcher.Dispatch(1, message);
        if (!messenger->stopped.empty())
            break; // the session thread reads nothing after a stop response
    }

    for (const auto& entry : fs::recursive_directory_iterator(g_root))
        Check(entry.path() == config);
    auto saved = std::make_shared<CSettings>(config.wstring());
    Check(saved->Load(false));
    Check(WithoutTrayKeys(saved->GetTree()) == before);
    const std::string trayType = saved->GetTree().get<std::string>("ApplicationSettings.TrayType", "");
    Check(trayType == "1" || trayType == "2");
    const std::string logDebug = saved->GetTree().get<std::string>("ApplicationSettings.LogDebug", "");
    Check(logDebug == "0" || logDebug == "true" || logDebug == "false");
    return 0;
}
