#pragma once
// A configuration-watch owner made of fixed parts, for driving the configuration watch in tests
// and benchmarks (receivers: RecordingReceiver.h).
#include "service/provision/DirectoryChangeHandlerService.h"

#include <memory>

namespace zarv::test {

class FakeConfigWatchOwner : public IConfigWatchOwner {
public:
    CSettingsPtr RunningSettings() override { return running; }
    CChangedObserverPtr ChangeReceivers() override { return receivers; }
    CSettingsPtr running;
    CChangedObserverPtr receivers = std::make_shared<CChangedObserver>();
};

} // namespace zarv::test
