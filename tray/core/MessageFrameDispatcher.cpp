/*
 * Routes each parsed message on the reader thread. MSG_STOP is answered and stops the reader.
 * Statuses go through PostStatus. Settings and update requests become UI tasks, and all other
 * types are ignored. Tasks hold the target weakly, so a task that runs after the target is gone
 * does nothing.
 */
#include "tray/core/MessageFrameDispatcher.h"

CMessageFrameDispatcher::CMessageFrameDispatcher(std::shared_ptr<IUiQueue> ui, std::weak_ptr<CFrameUiTarget> target,
                                                 std::shared_ptr<CMessageSender> sender,
                                                 std::weak_ptr<CFramePipeThread> reader)
    : ui(std::move(ui)), target(std::move(target)), sender(std::move(sender)), reader(std::move(reader))
{
}

void CMessageFrameDispatcher::Dispatch(const CMessageBase& message)
{
    switch (message.type) {
    case MSG_STOP: {
        if (sender) {
            CMessageBase response;
            response.type = MSG_STOP_RESPONSE;
            sender->Send(response);
        }
        if (auto r = reader.lock())
            r->Stop();
        break;
    }
    case MSG_NOTIFY_INFO:
        // DataAs gives null for a missing or wrongly typed payload, and then the message is
        // dropped.
        if (auto info = message.DataAs<CMessageInfoData>())
            PostStatus(info);
        break;
    case MSG_MODIFY_SETTINGS:
        if (auto settings = message.DataAs<CSettings>()) {
            Post([t = target, settings] {
                if (auto p = t.lock())
                    p->OnSettings(settings);
            });
        }
        break;
    case MSG_CHECK_UPDATE:
        Post([t = target] {
            if (auto p = t.lock())
                p->OnCheckUpdate();
        });
        break;
    default:
        break;
    }
}

void CMessageFrameDispatcher::PostStatus(const std::shared_ptr<CMessageInfoData>& info)
{
    // Example: status A posts a task whose slot holds A. If B arrives before the UI runs, latest
    // is still set, so B replaces A and no new task is posted. Once the task has moved latest out,
    // the next status C finds it empty and posts a fresh task.
    if (statusSlot) {
        std::lock_guard<std::mutex> lock(statusSlot->lock);
        if (statusSlot->latest) {
            statusSlot->latest = info;
            return;
        }
    }
    auto slot = std::make_shared<StatusSlot>();
    slot->latest = info;
    ui->Post([t = target, slot] {
        std::shared_ptr<CMessageInfoData> newest;
        {
            std::lock_guard<std::mutex> lock(slot->lock);
            // Moving the status out empties the slot, which tells later statuses that this task
            // has taken its value.
            newest = std::move(slot->latest);
        }
        if (auto p = t.lock(); p && newest)
            p->OnStatus(newest);
    });
    // Remembered only for the reader thread's next status. Post clears it.
    statusSlot = slot;
}

void CMessageFrameDispatcher::Post(std::function<void()> task)
{
    // A status after this task must come after it: it gets a task of its own.
    statusSlot.reset();
    ui->Post(std::move(task));
}
