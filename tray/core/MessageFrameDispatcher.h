#pragma once
// The tray's handling of a message from the service. Runs on the pipe reader thread and never
// touches the settings or the shell there: settings, status and update requests are posted to
// the UI thread. MSG_STOP is answered at once from the reader thread (the pipe keeps frames
// whole) and then stops the reader.
//
// Statuses that arrive faster than the UI shows them fold into the newest: a status posted and
// not yet shown is replaced by the next one (when nothing else was posted in between), so a
// flood on the pipe never piles up work or memory for the UI thread. Each status would replace
// the last one's balloon at once anyway.
#include "tray/core/FramePipeThread.h"
#include "tray/core/FrameUiTarget.h"
#include "tray/core/MessageDispatcher.h"
#include "tray/core/MessageSender.h"
#include "tray/core/UiQueue.h"

#include <functional>
#include <memory>
#include <mutex>

class CMessageFrameDispatcher : public CMessageDispatcher {
public:
    CMessageFrameDispatcher(std::shared_ptr<IUiQueue> ui, std::weak_ptr<CFrameUiTarget> target,
                            std::shared_ptr<CMessageSender> sender, std::weak_ptr<CFramePipeThread> reader);
    void Dispatch(const CMessageBase& message) override;

private:
    // The newest status of the last task posted, while that task has not taken it.
    struct StatusSlot {
        std::mutex lock; // guards latest
        std::shared_ptr<CMessageInfoData> latest;
    };
    void PostStatus(const std::shared_ptr<CMessageInfoData>& info);
    void Post(std::function<void()> task);

    std::shared_ptr<StatusSlot> statusSlot; // reader thread only
    std::shared_ptr<IUiQueue> ui;
    std::weak_ptr<CFrameUiTarget> target;
    std::shared_ptr<CMessageSender> sender;
    std::weak_ptr<CFramePipeThread> reader;
};
