/*
 * Makes the process a child subreaper for the object's lifetime, saving the prior flag.
 * Destruction reaps children with non-blocking waits, polling every 10 ms for at most 5 s, then
 * restores the flag.
 */
#include "support/OrphanReaper.h"

#include <cerrno>
#include <chrono>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace zarv::test {

OrphanReaper::OrphanReaper()
{
    ::prctl(PR_GET_CHILD_SUBREAPER, &previous_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

OrphanReaper::~OrphanReaper()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid < 0 && errno == ECHILD)
            break; // no child left
        // A child was just reaped and more may be waiting, so poll again at once without sleeping.
        if (pid > 0)
            continue;
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, previous_);
}

} // namespace zarv::test
