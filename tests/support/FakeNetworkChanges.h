/*
 * Fakes the network change and adapter address facilities. FakeNetworkChanges::Open hands out a
 * FakeChangeSource that shares one FakeChangeQueue, so a batch pushed to the queue goes to
 * whichever source takes it first. Wait blocks on the queue's condition variable until a batch
 * arrives, its own source is cancelled or the time runs out. Take does the same without blocking.
 * Each batch taken notifies the condition variable, which lets Drained tell when the code under
 * test has consumed everything. FakeAdapterAddresses answers its three queries from tables the
 * test fills, or fails all three with `result`.
 */
#pragma once
// Fakes of the network change and adapter address facilities: a test pushes batches that the
// next Wait hands over, and sets the tables the adapter queries answer with. Waits are bounded
// by Cancel and by their own time limits, as the real ones.
#include "platform/AdapterAddresses.h"
#include "platform/NetworkChanges.h"
#include "platform/WinError.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace zarv::test {

// A link record as a dump or a notification gives it.
inline platform::LinkRecord TestLink(int index, const std::string& name, unsigned flags)
{
    platform::LinkRecord l;
    l.index = index;
    l.name = name;
    l.flags = flags;
    return l;
}

// The shared state of every source a FakeNetworkChanges opened.
struct FakeChangeQueue {
    std::mutex mutex; // guards everything below
    std::condition_variable changed;
    std::deque<platform::NetworkChangeBatch> batches;
    bool cancelled = false;
    int opened = 0;
    uint32_t lastGroups = 0;
    // Any other value makes Open fail with it, and then no source is created.
    uint32_t openResult = platform::kErrorSuccess;

    void Push(platform::NetworkChangeBatch batch)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            batches.push_back(std::move(batch));
        }
        changed.notify_all();
    }
    // Whether every batch pushed has been taken, waiting up to five seconds for it.
    bool Drained()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // This returns false when batches still remain after five seconds. The predicate is
        // checked again on each notify that TakeLocked sends.
        return changed.wait_for(lock, std::chrono::seconds(5), [this] { return batches.empty(); });
    }
};

class FakeChangeSource : public platform::INetworkChangeSource {
public:
    explicit FakeChangeSource(std::shared_ptr<FakeChangeQueue> queue) : queue_(std::move(queue)) {}

    uint32_t Wait(platform::NetworkChangeBatch& batch, int timeoutMs = -1) override
    {
        std::unique_lock<std::mutex> lock(queue_->mutex);
        // This tests the source's own cancelled_ flag rather than the queue's, so cancelling one
        // source ends only that source's waits. The others wake and then sleep again.
        auto ready = [this] { return cancelled_ || !queue_->batches.empty(); };
        // A negative timeout waits without limit. A timeout of 0 checks once and reports a timeout
        // when nothing is ready.
        if (timeoutMs < 0)
            queue_->changed.wait(lock, ready);
        else if (!queue_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
            return platform::kErrorWaitTimeout;
        return TakeLocked(batch);
    }
    uint32_t Take(platform::NetworkChangeBatch& batch) override
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        // This does not wait. With nothing queued it succeeds and leaves `batch` empty.
        return TakeLocked(batch);
    }
    int Descriptor() const override { return -1; }
    void Cancel() override
    {
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            cancelled_ = true;
            // The queue-wide flag only records, for the test, that some source was cancelled. Open
            // clears it again.
            queue_->cancelled = true;
        }
        queue_->changed.notify_all();
    }

private:
    uint32_t TakeLocked(platform::NetworkChangeBatch& batch)
    {
        // The batch is cleared first, so an aborted take or an empty queue leaves it default.
        batch = {};
        // Cancellation wins over queued batches, and those batches stay in the queue for another
        // source.
        if (cancelled_)
            return platform::kErrorOperationAborted;
        if (!queue_->batches.empty()) {
            batch = std::move(queue_->batches.front());
            queue_->batches.pop_front();
            // This wakes Drained.
            queue_->changed.notify_all();
        }
        return platform::kErrorSuccess;
    }

    std::shared_ptr<FakeChangeQueue> queue_;
    bool cancelled_ = false; // under queue_->mutex
};

class FakeNetworkChanges : public platform::INetworkChanges {
public:
    std::shared_ptr<FakeChangeQueue> queue = std::make_shared<FakeChangeQueue>();

    uint32_t Open(uint32_t groups, std::unique_ptr<platform::INetworkChangeSource>& out, std::string& error) override
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->openResult != platform::kErrorSuccess) {
            error = "fake: cannot open";
            return queue->openResult;
        }
        ++queue->opened;
        queue->lastGroups = groups;
        queue->cancelled = false;
        out = std::make_unique<FakeChangeSource>(queue);
        return platform::kErrorSuccess;
    }
};

class FakeAdapterAddresses : public platform::IAdapterAddresses {
public:
    // A test that changes the tables while the code under test runs should hold this mutex.
    std::mutex mutex; // guards the tables and the result
    std::vector<platform::AdapterAddressInfo> adapters;
    std::vector<platform::LinkRecord> links;
    uint32_t result = platform::kErrorSuccess;

    uint32_t GetAdapterAddresses(std::vector<platform::AdapterAddressInfo>& out, std::string& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (result != platform::kErrorSuccess) {
            error = "fake: failed";
            return result;
        }
        // On failure `out` is left unchanged.
        out = adapters;
        return result;
    }
    uint32_t GetConnectedConnections(std::vector<std::wstring>& names, std::string& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (result != platform::kErrorSuccess) {
            error = "fake: failed";
            return result;
        }
        names.clear();
        // Only connected adapters are listed, by friendly name, and adapters whose type is 24 are
        // left out.
        for (const auto& a : adapters)
            if (a.connected && a.type != 24)
                names.push_back(a.friendlyName);
        return result;
    }
    uint32_t ListLinks(std::vector<platform::LinkRecord>& out, std::string& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (result != platform::kErrorSuccess) {
            error = "fake: failed";
            return result;
        }
        out = links;
        return result;
    }
};

} // namespace zarv::test
