#pragma once
// The stack where systemd-resolved serves the machine: an adapter's "NameServer" value becomes
// its link's DNS in resolved, and flushing is resolved's own cache flush. Safe from any thread.
#include "platform/Adapters.h"
#include "platform/ProcessLauncher.h"
#include "platform/Registry.h"
#include "platform/TcpipStack.h"
#include "platform/linux/ResolvedSearchOrder.h"

#include <memory>

namespace zarv::platform {

class CResolvedStack : public ITcpipStack {
public:
    CResolvedStack(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                   std::shared_ptr<IProcessLauncher> launcher);

    uint32_t NotifyConfigChange(const std::wstring& guid) override;
    uint32_t FlushResolverCache() override;

private:
    std::shared_ptr<IRegistry> registry_;
    std::shared_ptr<IAdapters> adapters_;
    std::shared_ptr<IProcessLauncher> launcher_;
};

} // namespace zarv::platform
