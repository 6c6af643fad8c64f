/*
 * Serializes a message and writes it as one frame. A codec error is logged and gives false, as do
 * a missing pipe and an empty text.
 */
#include "tray/core/MessageSender.h"

#include "common/config/Logging.h"
#include "common/ipc/MessageCodec.h"

bool CMessageSender::Send(const CMessageBase& message)
{
    std::string text;
    try {
        text = CMessageCodec::Serialize(message);
    } catch (const CMessageCodecError& e) {
        ZLOG(error) << "Cannot write message " << message.type << ": " << e.what();
        return false;
    }
    if (!pipe || text.empty())
        return false;
    return pipe->WriteMessage(text);
}
