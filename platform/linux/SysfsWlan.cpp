/*
 * Reports wireless links from the adapter listing and from link changes, telling wireless links
 * from others through IsWirelessLink under the given sysfs folder. CSysfsWlan::Open only checks
 * that this folder can be read, then hands out a client. The client's EnumInterfaces filters one
 * adapter listing. RegisterNotification subscribes to link changes, seeds a CLinkTracker with the
 * current links and starts a thread that turns each batch into link events, then into connect or
 * disconnect notifications for wireless links whose adapter GUID is known. Stop, reached by
 * registering a null callback or by destruction, cancels the subscription and joins that thread.
 */
#include "platform/linux/SysfsWlan.h"

#include "platform/LinkTracker.h"
#include "platform/Log.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/linux/RtnetlinkAdapters.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <thread>

namespace zarv::platform {

namespace fs = std::filesystem;

namespace {

// A client: interfaces on request, and a notification thread while registered. Its public
// operations are called by one thread at a time; the thread only touches what its comments say.
class CSysfsWlanClient : public IWlanClient {
public:
    CSysfsWlanClient(fs::path sysClassNet, std::shared_ptr<IAdapterAddresses> adapters,
                     std::shared_ptr<INetworkChanges> changes)
        : sysClassNet_(std::move(sysClassNet)), adapters_(std::move(adapters)), changes_(std::move(changes))
    {
    }
    ~CSysfsWlanClient() override { Stop(); }

    uint32_t EnumInterfaces(std::vector<WlanInterfaceInfo>& out) override
    {
        std::vector<AdapterAddressInfo> list;
        std::string error;
        if (uint32_t rc = adapters_->GetAdapterAddresses(list, error); rc != kErrorSuccess) {
            ZLOG(error) << "Listing wireless interfaces failed: " << error;
            return rc;
        }
        std::vector<WlanInterfaceInfo> wireless;
        for (const AdapterAddressInfo& a : list) {
            // The adapter's friendly name is taken as the link name to look up under sysClassNet_.
            if (!IsWirelessLink(sysClassNet_, text::WideToUtf8(a.friendlyName)))
                continue;
            wireless.push_back({text::Utf8ToWide(a.adapterName), a.description,
                                a.connected ? kWlanStateConnected : kWlanStateDisconnected});
        }
        // out is replaced only when the listing succeeded.
        out = std::move(wireless);
        return kErrorSuccess;
    }

    uint32_t RegisterNotification(WlanCallback callback) override
    {
        // A null callback unregisters: the thread is stopped and the old callback dropped.
        if (!callback) {
            Stop();
            return kErrorSuccess;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // While a thread already runs, only the callback is swapped; the thread uses the new
            // one from its next delivery.
            if (thread_.joinable()) {
                callback_ = std::move(callback);
                return kErrorSuccess;
            }
        }
        std::unique_ptr<INetworkChangeSource> source;
        std::string error;
        if (uint32_t rc = changes_->Open(kLinkChanges, source, error); rc != kErrorSuccess) {
            ZLOG(error) << "Watching wireless links failed: " << error;
            return rc;
        }
        // Subscribed first, then the table: a change in between is seen again, never missed.
        std::vector<LinkRecord> links;
        if (uint32_t rc = adapters_->ListLinks(links, error); rc != kErrorSuccess) {
            ZLOG(error) << "Listing wireless links failed: " << error;
            return rc;
        }
        // A new tracker each time, seeded with the current table so that only later changes yield
        // events; the table and GUIDs are filled before the thread starts, since from then on only
        // the thread touches them.
        tracker_ = CLinkTracker();
        tracker_.Reset(links);
        RememberWireless(links);
        FillGuids();
        // The fields the thread reads are set under the lock before the thread exists.
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
        stopping_ = false;
        source_ = std::move(source);
        thread_ = std::thread([this] { Run(); });
        return kErrorSuccess;
    }

private:
    void Stop()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Setting stopping_ and cancelling under the lock ends Run either in Wait, which then
            // returns aborted, or in its one-second pause, which sees stopping_.
            stopping_ = true;
            if (source_)
                source_->Cancel();
            // The thread is taken out and joined without the lock, since Run takes the same lock
            // while pausing and delivering.
            thread = std::move(thread_);
        }
        stopped_.notify_all();
        if (thread.joinable())
            thread.join();
        // The source is released only after the join, because Run calls Wait on it without the
        // lock.
        std::lock_guard<std::mutex> lock(mutex_);
        source_.reset();
        callback_ = nullptr;
    }

    // The notification thread. It alone uses the tracker and the wireless table once started.
    void Run()
    {
        for (;;) {
            NetworkChangeBatch batch;
            const uint32_t rc = source_->Wait(batch);
            if (rc == kErrorOperationAborted)
                return;
            if (rc != kErrorSuccess) {
                ZLOG(error) << "Waiting for wireless link changes failed with error: " << rc;
                // Tried again after a pause, so a failing socket does not spin.
                std::unique_lock<std::mutex> lock(mutex_);
                // Returns at once when Stop sets stopping_ during the pause.
                if (stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; }))
                    return;
                continue;
            }
            std::vector<LinkEvent> events;
            // When messages were lost the tracker cannot be updated step by step, so the table is
            // read again and Reset yields the differences as events.
            if (batch.lost) {
                std::vector<LinkRecord> links;
                std::string error;
                if (adapters_->ListLinks(links, error) != kErrorSuccess) {
                    ZLOG(error) << "Listing wireless links failed: " << error;
                    // On failure the tracker keeps its old state and the next batch is awaited.
                    continue;
                }
                events = tracker_.Reset(links);
                RememberWireless(links);
                FillGuids();
            } else {
                for (const LinkMessage& m : batch.messages.links) {
                    // A removed link's sysfs folder is gone, so it is not checked again; if
                    // already known as wireless it stays in the table for Deliver to name.
                    if (!m.removed && !m.link.name.empty())
                        RememberWireless({m.link});
                    for (LinkEvent& e : tracker_.Apply(m))
                        events.push_back(std::move(e));
                }
            }
            // GUIDs are looked up only when there is something to deliver.
            if (!events.empty())
                FillGuids();
            for (const LinkEvent& e : events)
                Deliver(e);
        }
    }

    // Notes which links are wireless while their sysfs folders are there to say so.
    void RememberWireless(const std::vector<LinkRecord>& links)
    {
        for (const LinkRecord& link : links) {
            // emplace leaves a GUID already found in place; a link with an empty name tells
            // nothing and is left as it is.
            if (IsWirelessLink(sysClassNet_, link.name))
                wireless_.emplace(link.index, std::wstring()); // GUID filled in by FillGuids
            else if (!link.name.empty())
                wireless_.erase(link.index);
        }
    }

    // Looks up the GUIDs not known yet, so that a link that goes away can still be named.
    void FillGuids()
    {
        bool missing = false;
        // One adapter listing fills every missing GUID at once, matched by link index; links
        // absent from it keep an empty GUID.
        for (const auto& [index, guid] : wireless_)
            missing = missing || guid.empty();
        if (!missing)
            return;
        std::vector<AdapterAddressInfo> list;
        std::string error;
        if (adapters_->GetAdapterAddresses(list, error) != kErrorSuccess) {
            ZLOG(error) << "Listing adapters for wireless links failed: " << error;
            return;
        }
        for (const AdapterAddressInfo& a : list) {
            const auto it = wireless_.find(a.index);
            if (it != wireless_.end())
                it->second = text::Utf8ToWide(a.adapterName);
        }
    }

    void Deliver(const LinkEvent& e)
    {
        // Events for links not known as wireless are ignored.
        const auto known = wireless_.find(e.index);
        if (known == wireless_.end())
            return;
        WlanEvent event;
        switch (e.kind) {
        case LinkEventKind::MediaConnect: event.code = kWlanConnectionComplete; break;
        // A link that appears without a carrier is not reported; one that appears connected counts
        // as a completed connection.
        case LinkEventKind::Arrival:
            if (!e.connected)
                return;
            event.code = kWlanConnectionComplete;
            break;
        case LinkEventKind::MediaDisconnect: event.code = kWlanDisconnected; break;
        case LinkEventKind::Removal:
            // A link removed while disconnected is only forgotten; one removed while connected is
            // reported as disconnected first and then forgotten below.
            if (!e.connected) {
                wireless_.erase(known);
                return;
            }
            event.code = kWlanDisconnected;
            break;
        }
        event.interfaceGuid = known->second;
        if (e.kind == LinkEventKind::Removal)
            wireless_.erase(known);
        // Without a GUID the interface cannot be named, so the event is dropped, after a removed
        // link has already been forgotten.
        if (event.interfaceGuid.empty()) {
            ZLOG(warning) << "No adapter found for wireless link " << e.name << "; its notification is dropped";
            return;
        }
        // Connecting is all a carrier says: success, the network's name unknown.
        event.hasConnectionData = event.code == kWlanConnectionComplete;
        WlanCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The callback is copied under the lock and called without it, so the lock is not held
            // while the callback runs.
            callback = callback_;
        }
        if (callback)
            callback(event);
    }

    const fs::path sysClassNet_;
    const std::shared_ptr<IAdapterAddresses> adapters_;
    const std::shared_ptr<INetworkChanges> changes_;
    CLinkTracker tracker_;
    std::map<int, std::wstring> wireless_; // wireless links by index, with their GUID once known

    std::mutex mutex_; // guards callback_, source_, thread_ and stopping_
    std::condition_variable stopped_;
    WlanCallback callback_;
    std::unique_ptr<INetworkChangeSource> source_;
    std::thread thread_;
    bool stopping_ = false;
};

} // namespace

CSysfsWlan::CSysfsWlan(fs::path sysClassNet, std::shared_ptr<IAdapterAddresses> adapters,
                       std::shared_ptr<INetworkChanges> changes)
    : sysClassNet_(std::move(sysClassNet)), adapters_(std::move(adapters)), changes_(std::move(changes))
{
}

uint32_t CSysfsWlan::Open(std::unique_ptr<IWlanClient>& out, std::string& error)
{
    // The folder is only opened and closed to prove it can be read; a failure's errno is turned
    // into the returned error code.
    DIR* dir = ::opendir(sysClassNet_.c_str());
    if (dir == nullptr) {
        const int err = errno;
        error = "cannot read " + sysClassNet_.string() + ": " + std::strerror(err);
        return WinErrorFromErrno(err);
    }
    ::closedir(dir);
    out = std::make_unique<CSysfsWlanClient>(sysClassNet_, adapters_, changes_);
    return kErrorSuccess;
}

} // namespace zarv::platform
