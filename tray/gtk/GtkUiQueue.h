#pragma once
// The UI queue on the GLib main context: a posted task runs in the GTK main loop, in order.
// Post is safe from any thread; End is called by the UI thread once the loop is over.
#include "tray/core/UiQueue.h"

#include <atomic>
#include <memory>

class CGtkUiQueue : public IUiQueue {
public:
    void Post(std::function<void()> task) override;
    // Tasks that have not run yet are dropped from now on.
    void End() { state->ended = true; }

private:
    struct State {
        std::atomic<bool> ended{false};
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};
