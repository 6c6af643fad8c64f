/*
 * Builds envelopes either around a shared settings object or around a new info payload copied from
 * a network snapshot.
 */
#include "common/ipc/MessageBase.h"

#include "common/ipc/MessageInfoData.h"

CMessageBase::CMessageBase(const CSettingsPtr& settings)
{
    if (settings) {
        type = MSG_MODIFY_SETTINGS;
        data = settings;
    }
}

CMessageBase::CMessageBase(const CNetworkDynamicInfoPtr& info, int32_t status) : type(MSG_NOTIFY_INFO)
{
    if (info)
        data = std::make_shared<CMessageInfoData>(*info, status);
}
