#include "platform/ProcessIds.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zarv::platform {

// Neither value is cached: a forked child must report its own ids.
std::uint32_t CurrentProcessId()
{
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t CurrentThreadId()
{
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

} // namespace zarv::platform
