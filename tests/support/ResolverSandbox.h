#pragma once
// A scratch machine for running the real resolver: a temporary machine root (OSN_ZARV_ROOT),
// a network namespace of its own for the calling thread with the loopback link up, and the
// resolver registered as the service "unbound" from the shipped configuration. Everything is
// undone on destruction: the resolver is stopped (killed if it does not stop), the thread
// returns to its namespace and the root is removed. Use from one thread.
#include "platform/linux/UniqueFd.h"
#include "support/OrphanReaper.h"
#include "support/ScratchRoot.h"

#include <memory>

#include <string>

namespace zarv::test {

class ResolverSandbox {
public:
    // Why the sandbox cannot be built here (not root, resolver not installed, no right to make a
    // network namespace); empty when it can.
    static std::string Unavailable();

    ResolverSandbox();
    ~ResolverSandbox();
    ResolverSandbox(const ResolverSandbox&) = delete;
    ResolverSandbox& operator=(const ResolverSandbox&) = delete;

    // Empty when the sandbox is ready, otherwise what failed.
    const std::string& Error() const { return error_; }

private:
    OrphanReaper reaper_; // first in, last out: reaps after everything else is undone
    std::unique_ptr<zarv::test::ScratchRoot> root_;
    std::string error_;
    platform::linuxos::UniqueFd oldNetns_; // the namespace to return to
};

} // namespace zarv::test
