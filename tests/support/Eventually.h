#pragma once
// Polls `done` every 10 ms for at most 30 s: a hang detector for tests, not a speed goal.
#include <chrono>
#include <thread>

namespace zarv::test {

template <class F>
bool Eventually(F done)
{
    for (int i = 0; i < 3000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace zarv::test
