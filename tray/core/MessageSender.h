#pragma once
// Writes messages to the service. Safe from any thread: the pipe keeps each frame whole.
#include "common/ipc/MessageBase.h"
#include "tray/core/FramePipe.h"

#include <memory>

class CMessageSender {
public:
    explicit CMessageSender(std::shared_ptr<IFramePipe> pipe) : pipe(std::move(pipe)) {}
    // False when the message could not be written (the pipe logs why).
    bool Send(const CMessageBase& message);

private:
    std::shared_ptr<IFramePipe> pipe;
};
