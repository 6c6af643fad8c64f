#pragma once
// What a received message asks of the tray's user interface. Called on the UI thread only,
// through the UI queue.
#include "common/config/Settings.h"
#include "common/ipc/MessageInfoData.h"

#include <memory>

class CFrameUiTarget {
public:
    virtual ~CFrameUiTarget() = default;
    virtual void OnSettings(const CSettingsPtr& settings) = 0;
    virtual void OnStatus(const std::shared_ptr<CMessageInfoData>& info) = 0;
    virtual void OnCheckUpdate() = 0;
};
