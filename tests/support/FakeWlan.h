/*
 * Stands in for the wireless facility with one FakeWlanState shared by the FakeWlan and every
 * client it opens, so a test can change the interface table or result codes and send events after
 * clients exist. Open hands out a FakeWlanClient unless openResult holds an error code. Clients
 * answer EnumInterfaces from the table and store the callback that Send later calls.
 */
#pragma once
// A wireless facility answering from a table the test sets, with notifications the test sends.
#include "platform/Wlan.h"
#include "platform/WinError.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

struct FakeWlanState {
    std::mutex mutex; // guards everything below
    std::vector<platform::WlanInterfaceInfo> interfaces;
    uint32_t openResult = platform::kErrorSuccess;
    uint32_t enumResult = platform::kErrorSuccess;
    platform::WlanCallback callback;

    // Delivers an event as the client's thread would; false when nothing is registered.
    bool Send(const platform::WlanEvent& event)
    {
        // The callback is copied under the lock and called outside it, so a callback that
        // enumerates or registers again does not block on the same non-recursive mutex.
        platform::WlanCallback cb;
        {
            std::lock_guard<std::mutex> lock(mutex);
            cb = callback;
        }
        if (!cb)
            return false;
        cb(event);
        return true;
    }
};

class FakeWlanClient : public platform::IWlanClient {
public:
    explicit FakeWlanClient(std::shared_ptr<FakeWlanState> state) : state_(std::move(state)) {}
    // Registering an empty callback unhooks it, so Send returns false once the client is gone.
    ~FakeWlanClient() override { RegisterNotification({}); }

    uint32_t EnumInterfaces(std::vector<platform::WlanInterfaceInfo>& out) override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // On a failure code `out` is left as the caller passed it.
        if (state_->enumResult == platform::kErrorSuccess)
            out = state_->interfaces;
        return state_->enumResult;
    }
    uint32_t RegisterNotification(platform::WlanCallback callback) override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->callback = std::move(callback);
        return platform::kErrorSuccess;
    }

private:
    std::shared_ptr<FakeWlanState> state_;
};

class FakeWlan : public platform::IWlan {
public:
    std::shared_ptr<FakeWlanState> state = std::make_shared<FakeWlanState>();

    uint32_t Open(std::unique_ptr<platform::IWlanClient>& out, std::string& error) override
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->openResult != platform::kErrorSuccess) {
            error = "fake: no wireless support";
            return state->openResult;
        }
        out = std::make_unique<FakeWlanClient>(state);
        return platform::kErrorSuccess;
    }
};

} // namespace zarv::test
