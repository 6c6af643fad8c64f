#include "service/redirect/Condition.h"

int EvaluateCondition(const CSettingsPtr& settings, const CNetworkDynamicInfoPtr& snapshot,
                      const CLocationKeyPtr& locationKey)
{
    using namespace zarv::condition;
    if (!snapshot || snapshot->externalIp.empty())
        return kDisconnected;
    // A protected network counts even without Internet: the user is on the customer's premises.
    if (IsBypassAddress(settings, snapshot->externalIp))
        return kBypassed;
    if (!snapshot->connected)
        return kDisconnected;
    return locationKey && locationKey->IsValid() ? kConnected : kNoLocationKey;
}
