#pragma once
// Hands work to the user-interface thread, which is the only one that touches the icon, the
// menu and the stored settings.
#include <functional>

class IUiQueue {
public:
    virtual ~IUiQueue() = default;
    // Runs `task` on the UI thread, after the tasks posted before it. Safe from any thread; never
    // waits for the UI thread. A task posted once the UI loop has ended is dropped.
    virtual void Post(std::function<void()> task) = 0;
};
