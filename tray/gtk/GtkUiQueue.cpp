/*
 * Wraps each task with a share of the queue state and hands it to the default GLib main context,
 * which runs it once, unless End came first, then frees it.
 */
#include "tray/gtk/GtkUiQueue.h"

#include <glib.h>

namespace {

struct Posted {
    std::function<void()> task;
    // Keeps the State that `ended` points into alive for as long as the task is pending.
    std::shared_ptr<void> state;
    const std::atomic<bool>* ended;
};

gboolean RunPosted(gpointer data)
{
    auto* posted = static_cast<Posted*>(data);
    if (!posted->ended->load())
        posted->task();
    return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data)
{
    delete static_cast<Posted*>(data);
}

} // namespace

void CGtkUiQueue::Post(std::function<void()> task)
{
    if (state->ended)
        return;
    auto* posted = new Posted{std::move(task), state, &state->ended};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &RunPosted, posted, &FreePosted);
}
