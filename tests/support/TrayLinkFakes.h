#pragma once
// Stand-ins for what the tray link is given: the service object (settings, status, the frame
// manager), the session table and a process starter that records what it would start.
#include "common/ipc/MessageCodec.h"
#include "platform/NamedPipe.h"
#include "platform/ProcessLauncher.h"
#include "platform/Sessions.h"
#include "service/tray_link/TrayLinkService.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class FakeTrayLinkService : public ITrayLinkService {
public:
    std::shared_ptr<ITrayMessenger> GetTrayMessenger() override
    {
        std::lock_guard<std::mutex> g(lock);
        return messenger;
    }
    CSettingsPtr GetSettings() override
    {
        std::lock_guard<std::mutex> g(lock);
        return settings;
    }
    bool GetTrayStatus(CNetworkDynamicInfoPtr& snapshot, int32_t& out) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (!hasStatus)
            return false;
        snapshot = info;
        out = status;
        return true;
    }

    std::mutex lock; // guards the members below
    std::shared_ptr<ITrayMessenger> messenger;
    CSettingsPtr settings;
    bool hasStatus = true;
    CNetworkDynamicInfoPtr info = std::make_shared<CNetworkDynamicInfo>();
    int32_t status = 1;
};

class FakeSessions : public platform::ISessions {
public:
    explicit FakeSessions(std::vector<platform::SessionRecord> s = {}) : sessions(std::move(s)) {}
    uint32_t ConsoleSessionId() override { return platform::kNoSession; }
    std::vector<platform::SessionRecord> List() override
    {
        std::lock_guard<std::mutex> g(lock);
        return sessions;
    }
    std::wstring SessionUserName(uint32_t) override { return L"SYSTEM"; }
    std::wstring UserNameInFormat(uint32_t, int) override { return {}; }
    std::wstring ComputerName(int) override { return L"host"; }
    bool Start(EventHandler) override { return false; }
    void Stop() override {}

    std::mutex lock; // guards sessions
    std::vector<platform::SessionRecord> sessions;
};

// A started program that runs until the test says it ended.
class FakeStartedProcess : public platform::IStartedProcess {
public:
    explicit FakeStartedProcess(uint32_t p) : pid(p) {}
    uint32_t Pid() const override { return pid; }
    bool Running() override { return running; }
    bool Terminate() override
    {
        terminated = true;
        return running.exchange(false);
    }
    const uint32_t pid;
    std::atomic<bool> running{true};
    std::atomic<bool> terminated{false};
};

// Records every start in a session and answers with a FakeStartedProcess (or a failure).
class FakeSessionLauncher : public platform::IProcessLauncher {
public:
    struct Start {
        std::vector<std::string> argv;
        platform::SessionProgramOptions options;
        std::shared_ptr<FakeStartedProcess> process;
        bool pipeExisted = false; // the pipe named last in argv existed when it was started
    };

    platform::ProcessResult Run(const std::vector<std::string>&, const platform::ProcessOptions&) override { return {}; }

    std::shared_ptr<platform::IStartedProcess> StartInSession(const std::vector<std::string>& argv,
                                                              const platform::SessionProgramOptions& options,
                                                              std::string& problem) override
    {
        const bool pipeExisted = !argv.empty() && std::filesystem::exists(platform::PipeSocketPath(argv.back()));
        std::lock_guard<std::mutex> g(lock);
        if (fail) {
            problem = "refused by the test";
            starts.push_back({argv, options, nullptr, pipeExisted});
            return nullptr;
        }
        auto p = std::make_shared<FakeStartedProcess>(nextPid++);
        starts.push_back({argv, options, p, pipeExisted});
        return p;
    }
    void EndSessionPrograms(uint32_t session) override
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& s : starts)
            if (s.process && s.options.session == session)
                s.process->Terminate();
    }

    std::vector<Start> Starts()
    {
        std::lock_guard<std::mutex> g(lock);
        return starts;
    }

    std::mutex lock; // guards the members below
    std::vector<Start> starts;
    bool fail = false;
    uint32_t nextPid = 4100;
};

} // namespace zarv::test

namespace zarv::test {

// The frame manager as the dispatcher sees it: records what would be sent (serialized, as the
// manager would) and which sessions were stopped.
class RecordingTrayMessenger : public ITrayMessenger {
public:
    void SendTo(uint32_t sessionId, const CMessageBase& message) override
    {
        const std::string text = CMessageCodec::Serialize(message);
        std::lock_guard<std::mutex> g(lock);
        sent.emplace_back(sessionId, text);
    }
    void Broadcast(const CMessageBase& message) override { SendTo(0xFFFFFFFF, message); }
    void StopSession(uint32_t sessionId) override
    {
        std::lock_guard<std::mutex> g(lock);
        stopped.push_back(sessionId);
    }

    std::mutex lock; // guards the members below
    std::vector<std::pair<uint32_t, std::string>> sent; // session (0xFFFFFFFF: all) and text
    std::vector<uint32_t> stopped;
};

} // namespace zarv::test
