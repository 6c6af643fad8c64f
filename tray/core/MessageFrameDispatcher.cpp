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
        if (auto info = message.DataAs<CMessageInfoData>()) {
            ui->Post([t = target, info] {
                if (auto p = t.lock())
                    p->OnStatus(info);
            });
        }
        break;
    case MSG_MODIFY_SETTINGS:
        if (auto settings = message.DataAs<CSettings>()) {
            ui->Post([t = target, settings] {
                if (auto p = t.lock())
                    p->OnSettings(settings);
            });
        }
        break;
    case MSG_CHECK_UPDATE:
        ui->Post([t = target] {
            if (auto p = t.lock())
                p->OnCheckUpdate();
        });
        break;
    default:
        break;
    }
}
