/*
 * Ties two CChangeThread loops, one for address changes and one for route changes, to a probe. The
 * probe reads adapter addresses, connected connection names and connected WLAN interface GUIDs,
 * hands them to SelectInternalIps, and passes the result to every listener. Initialize must
 * succeed before GetInternalIps returns anything and before StartMonitor starts the threads.
 * Failures are only logged; after a failed wait, each thread pauses `retryPause_` on its own.
 */
#include "service/network/InternalIpCapturer.h"

#include "platform/Log.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "service/network/InternalIpCandidates.h"

using namespace zarv::platform;

namespace {

struct LoopTexts {
    uint32_t group;
    const char* error;
    const char* detected;
    const char* detail;
};

// Indexed by Loop: row 0 is for address changes, row 1 for route changes.
const LoopTexts kLoops[2] = {
    {kIpv4AddressChanges, "NotifyAddrChange error: ", "Adapter change detected, starting probe for internal IPs",
     "IP change (address change) detected."},
    {kIpv4RouteChanges, "NotifyRouteChange error: ", "Route change detected, starting probe for internal IPs",
     "IP change (route change) detected."},
};

} // namespace

InternalIpCapturer::InternalIpCapturer(std::shared_ptr<IAdapterAddresses> adapters, std::shared_ptr<INetworkChanges> changes,
                                       std::shared_ptr<IWlan> wlan, std::chrono::milliseconds retryPause)
    : adapters_(std::move(adapters)), changes_(std::move(changes)), wlan_(std::move(wlan)), retryPause_(retryPause)
{
    for (Loop loop : {kAddressLoop, kRouteLoop}) {
        const LoopTexts& texts = kLoops[loop];
        // `texts` refers to an entry of a static table, so the lambdas can capture it by
        // reference. The batch contents are ignored: any wake-up runs a full probe.
        threads_[loop] = std::make_unique<CChangeThread>(
            changes_, texts.group, retryPause_, nullptr,
            [this, &texts](const NetworkChangeBatch&) {
                ZLOG(info) << texts.detected;
                // Taken after the info record, so that record can appear while another pass is
                // still running.
                std::lock_guard<std::mutex> probe(probeMutex_);
                ZLOG(debug) << texts.detail;
                ProbeAndNotify();
            },
            [&texts](uint32_t code, const std::string&) {
                ZLOG(error) << texts.error << code << ", wait for 5 seconds.";
            });
    }
}

InternalIpCapturer::~InternalIpCapturer()
{
    StopMonitor();
}

bool InternalIpCapturer::Initialize()
{
    ZLOG(info) << "Initializing InternalIP capturer resources.";
    // Sockets and the connections folder need no set-up here; what stands in for the
    // connection manager is the system's adapter table, which must answer.
    std::vector<std::wstring> names;
    std::string error;
    // A missing adapter or change facility yields kErrorInvalidFunction with an empty error, which
    // the record replaces with its fallback text. The names are discarded; the call only checks
    // that the table answers.
    const uint32_t code = adapters_ && changes_ ? adapters_->GetConnectedConnections(names, error) : kErrorInvalidFunction;
    if (code != kErrorSuccess) {
        ZLOG(error) << "FAILED to get INetConnectionManager, error code is " << code
                    << ", msg: " << (error.empty() ? "no adapter or change facility" : error);
        return false;
    }
    // Never cleared, not even by StopMonitor.
    initialized_ = true;
    ZLOG(info) << "Completed initializing InternalIP capturer resources.";
    return true;
}

void InternalIpCapturer::AddListener(InternalIPChangeListenerPtr listener)
{
    // Null listeners are dropped. No lock guards `listeners_`, and the change threads read it.
    if (listener)
        listeners_.push_back(std::move(listener));
}

std::vector<std::string> InternalIpCapturer::ConnectedWlanGuids()
{
    std::vector<std::string> guids;
    std::unique_ptr<IWlanClient> client;
    std::string error;
    // Without a WLAN facility or a client, the list is empty, so no type-71 adapter can count as
    // connected.
    uint32_t code = wlan_ ? wlan_->Open(client, error) : kErrorInvalidFunction;
    if (code != kErrorSuccess || !client) {
        ZLOG(error) << "WlanOpenHandle failed with error: " << code << ", " << error;
        return guids;
    }
    std::vector<WlanInterfaceInfo> interfaces;
    code = client->EnumInterfaces(interfaces);
    if (code != kErrorSuccess) {
        ZLOG(error) << "WlanEnumInterfaces failed with error: " << code << ", the wireless interfaces cannot be read";
        return guids;
    }
    for (const auto& i : interfaces) {
        if (i.state != kWlanStateConnected) {
            ZLOG(error) << "not connected, skip.";
            continue;
        }
        const std::string guid = zarv::text::WideToUtf8(i.guid);
        ZLOG(debug) << "InterfaceGUID: " << guid << "description: " << zarv::text::WideToUtf8(i.description);
        guids.push_back(guid);
    }
    return guids;
}

std::vector<std::wstring> InternalIpCapturer::ConnectedConnections()
{
    std::vector<std::wstring> names;
    std::string error;
    const uint32_t code = adapters_->GetConnectedConnections(names, error);
    if (code != kErrorSuccess) {
        ZLOG(error) << "Error calling EnumConnections(), err: " << code << ", " << error;
        // On failure the names are cleared, so no adapter matched by name counts as connected;
        // only those matched by WLAN GUID can.
        names.clear();
    }
    return names;
}

std::vector<std::string> InternalIpCapturer::GetInternalIps()
{
    ZLOG(info) << "Getting internal IPs..";
    if (!initialized_) {
        ZLOG(error) << "Failed to get internal IP as library is not initalized.";
        return {};
    }
    std::vector<AdapterAddressInfo> adapters;
    std::string error;
    const uint32_t code = adapters_->GetAdapterAddresses(adapters, error);
    // Both enumerations run even when the adapter read failed; its error is checked only
    // afterwards.
    const std::vector<std::string> wlan = ConnectedWlanGuids();
    const std::vector<std::wstring> connected = ConnectedConnections();
    if (code != kErrorSuccess) {
        ZLOG(error) << "GetAdapters error.";
        return {};
    }
    return SelectInternalIps(adapters, connected, wlan);
}

void InternalIpCapturer::ProbeAndNotify()
{
    const std::vector<std::string> ips = GetInternalIps();
    // Every probe is delivered, even an empty list or one equal to the previous list.
    for (const auto& listener : listeners_)
        listener->OnInternalIpChanged(ips);
}

bool InternalIpCapturer::StartMonitor()
{
    ZLOG(info) << "Starting Internal IP capturer monitor";
    // Without Initialize, nothing is started.
    if (!initialized_)
        return false;
    for (Loop loop : {kRouteLoop, kAddressLoop})
        threads_[loop]->Start();
    {
        // The first list must not overtake one a change thread is already making.
        std::lock_guard<std::mutex> probe(probeMutex_);
        // Runs after the threads start, so a change that arrives meanwhile waits on `probeMutex_`
        // and produces a later list.
        ProbeAndNotify();
    }
    ZLOG(info) << "Done starting internal IP capturer monitor";
    return true;
}

bool InternalIpCapturer::StopMonitor()
{
    ZLOG(info) << "Stopping internal IP capturer monitor";
    // The threads are created in the constructor and are never null; Stop on a thread that never
    // started only clears state.
    for (auto& t : threads_)
        t->Stop();
    ZLOG(info) << "Done stopping internal IP capturer monitor";
    return true;
}
