#pragma once
// The tray's handling of a message from the service. Runs on the pipe reader thread and never
// touches the settings or the shell there: settings, status and update requests are posted to
// the UI thread. MSG_STOP is answered at once from the reader thread (the pipe keeps frames
// whole) and then stops the reader.
#include "tray/core/FramePipeThread.h"
#include "tray/core/FrameUiTarget.h"
#include "tray/core/MessageDispatcher.h"
#include "tray/core/MessageSender.h"
#include "tray/core/UiQueue.h"

#include <memory>

class CMessageFrameDispatcher : public CMessageDispatcher {
public:
    CMessageFrameDispatcher(std::shared_ptr<IUiQueue> ui, std::weak_ptr<CFrameUiTarget> target,
                            std::shared_ptr<CMessageSender> sender, std::weak_ptr<CFramePipeThread> reader);
    void Dispatch(const CMessageBase& message) override;

private:
    std::shared_ptr<IUiQueue> ui;
    std::weak_ptr<CFrameUiTarget> target;
    std::shared_ptr<CMessageSender> sender;
    std::weak_ptr<CFramePipeThread> reader;
};
