/*
 * Turns platform change sources into calls on a weakly held owner. The adapter monitor runs its
 * own io_context thread. It lists adapters on a timer and whenever a link message arrives,
 * compares the list with current_ under a shared mutex, and posts OnAdaptersChanged with the
 * differences. The wireless monitor converts each client event with ToNotification and forwards
 * it. The link-event monitor feeds a CLinkTracker from a CChangeThread, and every event it
 * produces restarts the probes. The IPv4 monitor restarts the probes on subscribing and on every
 * batch.
 */
#include "service/network/ChangeMonitors.h"

#include "platform/Log.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cwctype>
#include <map>
#include <unistd.h>

namespace asio = boost::asio;
using namespace zarv::platform;

namespace {

// Works on a copy and upper-cases one wide character at a time with towupper, for the
// case-insensitive matches in IsVpnAdapter.
std::wstring Upper(std::wstring s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return s;
}

// A failed change source is opened again after this pause.
constexpr auto kReopenPause = std::chrono::seconds(1);

// Builds the failure callback handed to CChangeThread; the error text is appended only when it is
// not empty.
CChangeThread::Failed LogFailure(const char* what)
{
    return [what](uint32_t code, const std::string& error) {
        ZLOG(warning) << what << " cannot be watched: " << code << (error.empty() ? "" : ", " + error);
    };
}

} // namespace

// Matches substrings, not whole descriptions. For example, "TAP-Windows Adapter" hits "TAP"
// exactly, and "fortinet ethernet" hits "Fortinet" once both are upper-cased. Lower-case "vpn"
// misses the exact entry "VPN".
bool IsVpnAdapter(const CAdapterInfo& adapter)
{
    // true: the name is matched exactly; false: in any letter case.
    const std::map<std::wstring, bool> names = {
        {L"VPN", true},
        {L"TAP", true},
        {L"Cisco AnyConnect", false},
        {L"Citrix Virtual Adapter", false},
        {L"Juniper", false},
        {L"SonicWALL Virtual NIC", false},
        {L"PANGP", false},
        {L"Fortinet", false},
        {L"anywhere access", false},
    };
    const std::wstring upper = Upper(adapter.description);
    for (const auto& [name, exact] : names) {
        if (exact ? adapter.description.find(name) != std::wstring::npos : upper.find(Upper(name)) != std::wstring::npos)
            return true;
    }
    return false;
}

// ---- adapter poll

CNetworkAdapterMonitor::CNetworkAdapterMonitor(std::weak_ptr<INetworkChangeOwner> owner, ListAdapters list,
                                               std::shared_ptr<INetworkChanges> changes, std::chrono::milliseconds period)
    : owner_(std::move(owner)), list_(std::move(list)), changes_(std::move(changes)), period_(period), timer_(io_)
{
}

// Stop makes io_.run() return and Join waits for that, so no handler can touch the members after
// destruction.
CNetworkAdapterMonitor::~CNetworkAdapterMonitor()
{
    Stop();
    Join();
}

void CNetworkAdapterMonitor::Start()
{
    // A second Start while the thread exists does nothing.
    if (thread_.joinable())
        return;
    // The guard keeps io_.run() from returning while no handler or wait is queued.
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
    std::weak_ptr<CNetworkAdapterMonitor> weak = weak_from_this();
    // Link watching is set up before the first poll. current_ starts empty, so the first poll
    // reports every adapter as added.
    asio::post(io_, [weak] {
        if (auto self = weak.lock()) {
            self->WatchLinks();
            self->Poll();
        }
    });
    thread_ = std::thread([this] { io_.run(); });
}

void CNetworkAdapterMonitor::Stop()
{
    asio::post(io_, [this] {
        timer_.cancel();
        if (watch_)
            watch_->close();
    });
    // Dropping the guard and stopping io_ make run() return, so Join can join the thread.
    work_.reset();
    io_.stop();
}

void CNetworkAdapterMonitor::Join()
{
    if (thread_.joinable())
        thread_.join();
    // These are released only after the join, because handlers on the monitor thread use them.
    watch_.reset();
    source_.reset();
}

AdapterMap CNetworkAdapterMonitor::Current() const
{
    std::shared_lock<std::shared_mutex> lock(currentMutex_);
    return current_;
}

void CNetworkAdapterMonitor::WatchLinks()
{
    if (!changes_)
        return;
    std::unique_ptr<INetworkChangeSource> source;
    std::string error;
    if (const uint32_t code = changes_->Open(kLinkChanges, source, error); code != kErrorSuccess) {
        ZLOG(warning) << "Link changes cannot be watched, polling only: " << code << ", " << error;
        return;
    }
    // The stream_descriptor closes the descriptor it owns, so it gets a duplicate and the source
    // keeps its own. On failure, only the timed polls remain.
    const int fd = ::dup(source->Descriptor());
    if (fd < 0) {
        ZLOG(warning) << "Link changes cannot be watched, polling only: " << errno;
        return;
    }
    source_ = std::move(source);
    watch_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
    AwaitLinks();
}

void CNetworkAdapterMonitor::AwaitLinks()
{
    std::weak_ptr<CNetworkAdapterMonitor> weak = weak_from_this();
    // Each wait re-arms the next one. An error code (for example after close) or a destroyed
    // monitor ends the chain. A failed Take also ends link watching for good, while the timed
    // polls go on.
    watch_->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || ec)
            return;
        NetworkChangeBatch batch;
        const uint32_t code = self->source_->Take(batch);
        if (code != kErrorSuccess) {
            ZLOG(warning) << "Link changes stopped, polling only: " << code;
            return;
        }
        // A lost batch may have dropped link messages, so it also triggers a poll.
        if (!batch.messages.links.empty() || batch.lost)
            self->PollSoon();
        self->AwaitLinks();
    });
}

void CNetworkAdapterMonitor::PollSoon()
{
    // exchange returns the previous flag, so messages arriving while a poll is queued merge into
    // it. The flag is cleared before Poll runs, so a message arriving during that poll queues one
    // more.
    if (pollPending_.exchange(true))
        return;
    std::weak_ptr<CNetworkAdapterMonitor> weak = weak_from_this();
    asio::post(io_, [weak] {
        if (auto self = weak.lock()) {
            self->pollPending_ = false;
            self->Poll();
        }
    });
}

void CNetworkAdapterMonitor::Poll()
{
    AdapterMap fresh;
    // On failure current_ is kept and the timer is still re-armed below.
    if (!list_(fresh)) {
        // Taking a failed listing for "no adapters" would report every adapter removed and
        // added again, reverting and redoing their DNS.
        ZLOG(warning) << "Adapter list unavailable, keeping the last one";
    } else {
        // VPN adapters are removed before the comparison, so they are never reported as added or
        // removed.
        for (auto it = fresh.begin(); it != fresh.end();)
            it = IsVpnAdapter(it->second) ? fresh.erase(it) : std::next(it);
        AdapterMap added, removed;
        {
            std::unique_lock<std::shared_mutex> lock(currentMutex_);
            // The comparison goes by key only. For example, current {A,B} and fresh {B,C} give
            // removed {A} and added {C}, and current_ becomes {B,C}. An adapter whose info changes
            // under the same key is not reported.
            for (const auto& [guid, info] : current_)
                if (!fresh.count(guid))
                    removed.emplace(guid, info);
            for (const auto& [guid, info] : fresh)
                if (!current_.count(guid))
                    added.emplace(guid, info);
            if (!added.empty() || !removed.empty())
                current_ = fresh;
        }
        if (!added.empty() || !removed.empty()) {
            ZLOG(info) << "Caused By Adapter Changed";
            std::weak_ptr<INetworkChangeOwner> owner = owner_;
            // The maps are captured by value and delivered later on the same thread, outside the
            // lock.
            asio::post(io_, [owner, added, removed, fresh] {
                if (auto o = owner.lock())
                    o->OnAdaptersChanged(added, removed, fresh);
            });
        }
    }
    // expires_after cancels any pending wait, whose handler then sees operation_aborted and
    // returns. This keeps a single timer chain even when PollSoon adds polls.
    timer_.expires_after(period_);
    std::weak_ptr<CNetworkAdapterMonitor> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted)
            return;
        if (auto self = weak.lock())
            self->Poll();
    });
}

// ---- wireless

CWlanMonitor::CWlanMonitor(std::weak_ptr<INetworkChangeOwner> owner, std::shared_ptr<IWlan> wlan)
    : owner_(std::move(owner)), wlan_(std::move(wlan))
{
}

CWlanMonitor::~CWlanMonitor()
{
    Stop();
}

// The result of the GUID parse is not checked. An SSID longer than kMaxSsidLength keeps only its
// first kMaxSsidLength bytes, and without connection data `connection` stays unset.
WlanNotification CWlanMonitor::ToNotification(const WlanEvent& event)
{
    WlanNotification n;
    n.code = event.code;
    InterfaceGuid::FromString(event.interfaceGuid, n.interfaceGuid);
    if (event.hasConnectionData) {
        WlanConnectionData data;
        data.reasonCode = event.reasonCode;
        data.ssidLength = static_cast<uint32_t>(std::min<std::size_t>(event.ssid.size(), WlanConnectionData::kMaxSsidLength));
        std::copy_n(event.ssid.begin(), data.ssidLength, data.ssid);
        n.connection = data;
    }
    return n;
}

bool CWlanMonitor::Start()
{
    std::string error;
    // A missing wlan object counts as kErrorInvalidFunction. A success code with a null client
    // also fails, and client_ is reset.
    const uint32_t opened = wlan_ ? wlan_->Open(client_, error) : kErrorInvalidFunction;
    if (opened != kErrorSuccess || !client_) {
        ZLOG(info) << "WlanOpenHandle failed with error: " << opened;
        client_.reset();
        return false;
    }
    std::weak_ptr<INetworkChangeOwner> owner = owner_;
    const uint32_t code = client_->RegisterNotification([owner](const WlanEvent& event) {
        if (auto o = owner.lock())
            o->OnWlanNotification(ToNotification(event));
    });
    // client_ stays open here, so a later Stop still unregisters it and releases it.
    if (code != kErrorSuccess) {
        ZLOG(info) << "Unable to register for notifications: " << code;
        return false;
    }
    return true;
}

bool CWlanMonitor::Stop()
{
    if (!client_)
        return true;
    // Registering an empty callback unregisters. A failure is only logged: the client is released
    // anyway, and Stop returns true in every case.
    if (const uint32_t code = client_->RegisterNotification({}); code != kErrorSuccess)
        ZLOG(info) << "Unable to register for notifications: " << code;
    client_.reset();
    return true;
}

// ---- link events

void CNdisEvents::Dispatch(const std::vector<LinkEvent>& events)
{
    // Events are handled in the order given. A kind not listed in the switch is skipped.
    for (const auto& e : events) {
        switch (e.kind) {
        case LinkEventKind::Arrival:
            OnAdapterArrival(e);
            break;
        case LinkEventKind::Removal:
            OnAdapterRemoval(e);
            break;
        case LinkEventKind::MediaConnect:
            OnMediaConnect(e);
            break;
        case LinkEventKind::MediaDisconnect:
            OnMediaDisconnect(e);
            break;
        }
    }
}

CNdisEventMonitor::CNdisEventMonitor(std::weak_ptr<INetworkChangeOwner> owner, std::shared_ptr<INetworkChanges> changes,
                                     std::shared_ptr<IAdapterAddresses> links)
    : owner_(std::move(owner)),
      links_(std::move(links)),
      thread_(std::move(changes), kLinkChanges, kReopenPause, [this] { Reload(); },
              [this](const NetworkChangeBatch& batch) {
                  // A lost batch reloads the table instead of applying messages.
                  if (batch.lost) {
                      Reload(); // what was dropped shows as the difference from the known table
                      return;
                  }
                  for (const auto& m : batch.messages.links)
                      Dispatch(tracker_.Apply(m));
              },
              LogFailure("Link events"))
{
}

void CNdisEventMonitor::Start()
{
    thread_.Start();
}

void CNdisEventMonitor::Stop()
{
    thread_.Stop();
}

// The table as it is now, after subscribing so nothing falls between; differences from the
// last known one are events (none the first time: the tracker then starts from this table).
void CNdisEventMonitor::Reload()
{
    std::vector<LinkRecord> table;
    std::string error;
    // Without the table, changes may have been missed, so the probes are restarted instead.
    if (!links_ || links_->ListLinks(table, error) != kErrorSuccess) {
        ZLOG(warning) << "Link table unavailable: " << error;
        Restart();
        return;
    }
    // "First" means the tracker holds no links, so a reload while the known table is empty
    // dispatches nothing.
    const bool first = tracker_.Links().empty();
    const auto events = tracker_.Reset(table);
    if (!first)
        Dispatch(events);
}

void CNdisEventMonitor::Restart()
{
    if (auto o = owner_.lock())
        o->RestartProbes();
}

// All four handlers do the same thing: restart the probes.
void CNdisEventMonitor::OnAdapterArrival(const LinkEvent&)
{
    Restart();
}
void CNdisEventMonitor::OnAdapterRemoval(const LinkEvent&)
{
    Restart();
}
void CNdisEventMonitor::OnMediaConnect(const LinkEvent&)
{
    Restart();
}
void CNdisEventMonitor::OnMediaDisconnect(const LinkEvent&)
{
    Restart();
}

// ---- IPv4 addresses

CIpInterfaceMonitor::CIpInterfaceMonitor(std::weak_ptr<INetworkChangeOwner> owner, std::shared_ptr<INetworkChanges> changes)
    : thread_(std::move(changes), kIpv4AddressChanges, kReopenPause,
              [owner] {
                  if (auto o = owner.lock())
                      o->RestartProbes();
              },
              [owner](const NetworkChangeBatch&) {
                  // The batch contents are ignored; any IPv4 address change restarts both probes.
                  if (auto o = owner.lock())
                      o->RestartProbes();
              },
              LogFailure("IPv4 address changes"))
{
}
