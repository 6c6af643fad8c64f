#pragma once
// The ordered list of change receivers (the service receiver first, the tray receiver second)
// and the one way every publisher reports a change to them.
//
// Receivers are appended only while the service object initialises, before any publisher
// starts; afterwards the list is only read, which is why it needs no lock. Publish is then
// safe from any thread.
#include "service/redirect/ChangeReceiver.h"

#include <exception>
#include <memory>
#include <vector>

class CChangedObserver {
public:
    // Initialisation only. A null receiver is ignored.
    void Append(const CChangeReceiverPtr& receiver);

    // Calls `operation` with the same arguments on every receiver in list order, each through a
    // temporary shared reference that keeps it alive for the call:
    //
    //   observer->Publish(&CChangeReceiver::OnExternalIpChanged, address);
    //
    // A receiver that throws is logged and the walk goes on, so one faulty receiver cannot
    // keep the change from the others or unwind into the publisher's thread.
    template <class... Params, class... Args>
    void Publish(void (CChangeReceiver::*operation)(Params...), const Args&... args) const
    {
        for (const CChangeReceiverPtr& element : receivers) {
            const CChangeReceiverPtr receiver = element;
            try {
                ((*receiver).*operation)(args...);
            } catch (const std::exception& e) {
                LogReceiverFailure(e.what());
            } catch (...) {
                LogReceiverFailure("unknown exception");
            }
        }
    }

    size_t Size() const { return receivers.size(); }

private:
    static void LogReceiverFailure(const char* what);

    std::vector<CChangeReceiverPtr> receivers;
};

using CChangedObserverPtr = std::shared_ptr<CChangedObserver>;
