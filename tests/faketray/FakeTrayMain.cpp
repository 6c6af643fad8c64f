// A tray program for the integration tests, built on the real pipe. It writes what it is and
// what it receives, line by line, to <root>/var/tmp/zarv-fake-tray/record-<uid>-<pid>, and
// behaves as <root>/var/tmp/zarv-fake-tray/mode-<uid> says:
//   good          asks for settings and status, answers MSG_STOP and quits (the default)
//   ignore-stop   keeps reading after MSG_STOP
//   hostile       also sends settings with a foreign path (<root>/etc/cron.d/zarv), a server
//                 URL and TrayType 2
//   wait          opens the pipe only once the file "go" exists there (up to 60 s)
#include "common/ipc/MessageCodec.h"
#include "common/ipc/MessageInfoData.h"
#include "common/ipc/ProcessPipe.h"
#include "platform/Machine.h"
#include "platform/TextConv.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

int g_record = -1;

void Line(const std::string& text)
{
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t w = ::write(g_record, line.data(), line.size());
}

void OnTerm(int)
{
    const char text[] = "sigterm\n";
    [[maybe_unused]] const ssize_t w = ::write(g_record, text, sizeof text - 1);
    ::_exit(143);
}

std::string StatusField(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return line.substr(std::strlen(name));
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    // Before it opens anything itself: nothing beyond the standard descriptors was inherited.
    const bool inherited = ::fcntl(3, F_GETFD) >= 0;
    const std::string dir = (zarv::platform::MachineRoot() / "var" / "tmp" / "zarv-fake-tray").string();
    const std::string uid = std::to_string(::getuid());
    const std::string recordPath = dir + "/record-" + uid + "-" + std::to_string(::getpid());
    g_record = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (g_record < 0)
        return 3;
    std::string mode = "good";
    std::ifstream(dir + "/mode-" + uid) >> mode;

    // What it was started with, before it changes anything itself.
    Line("uid " + uid);
    Line("gid " + std::to_string(::getgid()));
    Line("groups" + StatusField("Groups:"));
    Line("sigblk" + StatusField("SigBlk:"));
    Line("sigign" + StatusField("SigIgn:"));
    Line("sid " + std::to_string(::getsid(0) == ::getpid() ? 1 : 0));
    for (int i = 0; i < argc; ++i)
        Line("arg " + std::string(argv[i]));
    for (char** e = environ; *e; ++e)
        Line("env " + std::string(*e));
    Line("fd3 " + std::to_string(inherited ? 1 : 0));
    std::signal(SIGTERM, OnTerm);

    std::string pipePath;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-pipe")
            pipePath = argv[i + 1];
    if (mode == "wait") {
        for (int i = 0; i < 6000 && ::access((dir + "/go").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CProcessPipe pipe(zarv::text::Utf8ToWide(pipePath));
    if (!pipe.Open()) {
        Line("open failed");
        return 2;
    }
    Line("open ok");
    CMessageBase query;
    query.type = MSG_QUERY_INFO;
    pipe.WriteMessage(CMessageCodec::Serialize(query));

    std::string body;
    for (;;) {
        const FrameRead r = pipe.ReadFrame(body);
        if (r.status != FrameRead::Status::Message)
            break;
        if (body.empty())
            continue;
        CMessageBase m;
        try {
            m = CMessageCodec::Deserialize(body);
        } catch (const CMessageCodecError&) {
            Line("bad message");
            continue;
        }
        std::string line = "msg " + std::to_string(m.type);
        if (auto info = m.DataAs<CMessageInfoData>())
            line += " status " + std::to_string(info->status);
        if (auto settings = m.DataAs<CSettings>())
            line += " traytype " + std::to_string(settings->GetTrayType());
        Line(line);
        if (m.type == MSG_MODIFY_SETTINGS && mode == "hostile") {
            mode = "good"; // once
            auto settings = m.DataAs<CSettings>();
            auto evil = std::make_shared<CSettings>(
                zarv::text::Utf8ToWide((zarv::platform::MachineRoot() / "etc" / "cron.d" / "zarv").string()));
            auto tree = settings->GetTree();
            tree.put("ApplicationSettings.TrayType", "2");
            tree.put("OSNServerInfoSection.OSNServerUrl", "https://evil.example");
            evil->SetTree(tree);
            pipe.WriteMessage(CMessageCodec::Serialize(CMessageBase(evil)));
            Line("sent hostile settings");
        }
        if (m.type == MSG_STOP) {
            if (mode == "ignore-stop") {
                Line("stop ignored");
                continue;
            }
            CMessageBase answer;
            answer.type = MSG_STOP_RESPONSE;
            pipe.WriteMessage(CMessageCodec::Serialize(answer));
            Line("stop answered");
            break;
        }
    }
    Line("ended");
    pipe.Close();
    return 0;
}
