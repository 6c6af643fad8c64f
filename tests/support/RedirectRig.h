#pragma once
// A real event executor over scripted machine parts: the registry stand-in in a scratch root,
// fake adapters and stack, a scripted "unbound" service and a launcher that answers the
// resolver's control tool. For tests of the executor and of what drives it.
#include "platform/standin/RegistryStandIn.h"
#include "platform/TcpipStack.h"
#include "service/redirect/EventExecuteThread.h"
#include "support/FakeDnsPlatform.h"
#include "support/FakeProcessLauncher.h"
#include "support/FakeServiceManager.h"
#include "support/ScratchRoot.h"
#include "support/TestFiles.h"

#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

class RedirectRig {
public:
    ScratchRoot root;
    std::shared_ptr<platform::IRegistry> registry =
        std::make_shared<platform::standin::CRegistryStandIn>(root.path() / "registry");
    std::shared_ptr<FakeAdapters> adapters = std::make_shared<FakeAdapters>();
    std::shared_ptr<FakeTcpipStack> stack = std::make_shared<FakeTcpipStack>();
    std::shared_ptr<FakeDnsSearchOrder> wmi = std::make_shared<FakeDnsSearchOrder>(registry);
    std::shared_ptr<FakeServiceManager> scm = std::make_shared<FakeServiceManager>();
    std::shared_ptr<FakeService> unbound = scm->Add(L"unbound");
    std::shared_ptr<FakeWaitClock> clock = std::make_shared<FakeWaitClock>();
    std::shared_ptr<FakeProcessLauncher> launcher = std::make_shared<FakeProcessLauncher>();
    platform::Facilities platform;
    CSettingsPtr settings;
    // What "get_option interface" prints; the tool fails when it is "!".
    std::string interfaces = "127.0.0.3\n";
    std::string forwards = ". IN forward 203.0.113.53\n";

    // A stopped resolver that starts and stops when asked.
    explicit RedirectRig(const std::string& config = "[UnboundInfoSection]\nDNSResolver=203.0.113.53\n")
    {
        platform.registry = registry;
        platform.adapters = adapters;
        platform.tcpipStack = stack;
        platform.dnsSearchOrder = wmi;
        platform.launcher = launcher;
        unbound->script = {Status(platform::kServiceStopped)};
        unbound->afterStart = {Status(platform::kServiceRunning)};
        unbound->stopStatus = Status(platform::kServiceStopPending, 0, 100).status;
        unbound->afterStop = {Status(platform::kServiceStopped)};
        launcher->answer = [this](const std::vector<std::string>& argv) {
            const std::string command = argv.size() > 3 ? argv[3] : "";
            if (command == "get_option")
                return interfaces == "!" ? platform::ProcessResult::Exited(1, "error\n")
                                         : platform::ProcessResult::Exited(0, interfaces);
            if (command == "list_forwards")
                return platform::ProcessResult::Exited(0, forwards);
            return platform::ProcessResult::Exited(0, "ok\n");
        };
        WriteSettings(config);
    }

    void WriteSettings(const std::string& config)
    {
        const auto path = root.path() / "config.ini";
        WriteFileText(path, config);
        settings = std::make_shared<CSettings>(path.wstring());
        settings->Load(false);
    }

    // An adapter the machine has, with its TCP/IP key (so its DNS can be changed) unless
    // `withKey` is false.
    CAdapterInfo AddAdapter(const std::wstring& guid, const std::wstring& name, bool withKey = true)
    {
        adapters->list.push_back({guid, name, L"virtio_net", static_cast<int>(adapters->list.size()) + 2});
        if (withKey) {
            std::unique_ptr<platform::IRegistryKey> key;
            registry->CreateKey(platform::kTcpipInterfacesKey + guid, platform::RegAccess::ReadWrite, key);
        }
        return CAdapterInfo{guid, name, L"virtio_net"};
    }

    CEventExecuteThreadPtr MakeExecutor(bool withResolverClient = true)
    {
        auto client = withResolverClient ? std::make_shared<CServiceCtrl>(L"unbound", scm, clock) : nullptr;
        auto op = std::make_shared<CUnboundOperator>(client, CUnboundOperator::Tool{"/opt/unbound-control", "/etc/u.conf"},
                                                     launcher);
        return std::make_shared<CEventExecuteThread>(settings, std::make_shared<CNetworkManager>(platform),
                                                     std::make_shared<CEventHandlerUnbound>(op, settings, nullptr));
    }

    std::wstring NameServer(const std::wstring& guid) { return ReadNameServer(platform, guid); }
    bool HasBackup(const std::wstring& guid) { return HasDnsBackup(platform, guid); }

    // The tool's command words ("forward_add . 203.0.113.53") in call order.
    std::vector<std::string> ToolCommands() const { return launcher->Commands(); }
};

} // namespace zarv::test
