#pragma once
// The stack on a machine whose resolver reads /etc/resolv.conf directly: applying an adapter's
// parameters renders the file from every present adapter's "NameServer" value. While any
// adapter has static servers the file lists them; when none has, the automatic configuration
// that was there before comes back byte for byte. That configuration is saved durably before the
// file is first replaced, and saved again whenever the system rewrote the file meanwhile.
// A file that is a mount point is rewritten in place; the text goes first to a record beside the
// saved copy, so that what a kill leaves there (nothing, or a beginning of that text) is taken
// for ours and finished by the next render, never saved as the system's configuration.
// No caching resolver is involved, so flushing has nothing to do. Safe from any thread.
#include "platform/Adapters.h"
#include "platform/Registry.h"
#include "platform/TcpipStack.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace zarv::platform {

class CResolvConfStack : public ITcpipStack {
public:
    // `resolvConf`: the file the resolver reads; `savedFile`: where its automatic form is kept
    // (the record of an in-place rewrite is "resolv.conf.writing" in the same folder).
    CResolvConfStack(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                     std::filesystem::path resolvConf, std::filesystem::path savedFile);

    uint32_t NotifyConfigChange(const std::wstring& guid) override;
    uint32_t FlushResolverCache() override;

private:
    uint32_t Render();

    std::shared_ptr<IRegistry> registry_;
    std::shared_ptr<IAdapters> adapters_;
    const std::filesystem::path resolvConf_;
    const std::filesystem::path savedFile_;
    const std::filesystem::path writingRecord_;
    std::mutex mutex_; // one render at a time: each reads the file it then replaces
};

} // namespace zarv::platform
