/*
 * Appends only non-null receivers and logs each receiver failure that Publish catches.
 */
#include "service/redirect/ChangedObserver.h"

#include "common/config/Logging.h"

void CChangedObserver::Append(const CChangeReceiverPtr& receiver)
{
    if (receiver)
        receivers.push_back(receiver);
}

void CChangedObserver::LogReceiverFailure(const char* what)
{
    ZLOG(error) << "Change receiver failed: " << what;
}
