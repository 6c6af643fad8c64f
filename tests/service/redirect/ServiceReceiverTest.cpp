/*
 * Exercises CServiceReceiver end to end against a RedirectRig and a FakeReceiverHost. The host
 * supplies settings, the executor, a network snapshot and a location key, and records what the
 * receiver asks of it. The rig's fake registry, resolver service and tool launcher show the
 * effects. ConditionCheck is the central path: it derives the condition code, logs a banner when
 * the code changes, starts the resolver, sets forwards, and redirects or reverts adapters through
 * the executor. Each change callback is checked for which of those steps it triggers and in what
 * order. The receiver holds the host only weakly, so an expired host turns calls into no-ops.
 */
#include "service/redirect/ServiceReceiver.h"

#include "common/config/Logging.h"
#include "support/FakeReceiverHost.h"
#include "support/LogRecorder.h"
#include "support/RedirectRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

using namespace zarv::platform;
using namespace zarv::test;
using Lines = std::vector<std::string>;

namespace {

const std::wstring kWired = L"{6F1C2B1E-9A41-5E0B-8C6A-1D2E3F405162}";
const std::wstring kWifi = L"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
const char* const kIp = "198.51.100.7";
// These banners are counted to tell which steps a call ran. The check banner appears only when the
// condition code changes; the other two appear once per modify or revert pass.
const char* const kCheckBanner = "======== Condition Checking =======";
const char* const kModifyBanner = "======== Modify DNS =======";
const char* const kRevertBanner = "======== Revert DNS =======";

class ServiceReceiverTest : public ::testing::Test {
protected:
    // Held by pointer so a test can swap in a rig built from its own configuration text.
    std::unique_ptr<RedirectRig> rig = std::make_unique<RedirectRig>();
    std::shared_ptr<FakeReceiverHost> host = std::make_shared<FakeReceiverHost>();
    CEventExecuteThreadPtr executor;
    std::shared_ptr<CServiceReceiver> receiver;
    AdapterMap adapters;
    LogRecorder log;

    void SetUp() override
    {
        adapters.emplace(kWired, rig->AddAdapter(kWired, L"Wired connection 1"));
        adapters.emplace(kWifi, rig->AddAdapter(kWifi, L"wlan0"));
        Rebuild();
    }

    // A new executor and receiver over the rig's current settings.
    void Rebuild()
    {
        // Must be rerun whenever the rig or the host is replaced, since the executor and receiver
        // otherwise keep using the old ones.
        executor = rig->MakeExecutor();
        host->SetParts(rig->settings, executor);
        receiver = std::make_shared<CServiceReceiver>(host, rig->registry);
    }

    // The key defaults to status 200, as the "Status Code: 200" line in the first test shows.
    // Together with a connected snapshot, this yields code 1.
    void Connected(const std::string& ip = kIp)
    {
        host->SetSnapshot(true, ip, adapters);
        host->SetKey("K1");
    }

    // Counts exact matches among all recorded messages.
    size_t Count(const std::string& message) const
    {
        const auto m = log.Messages();
        return static_cast<size_t>(std::count(m.begin(), m.end(), message));
    }

    bool Redirected(const std::wstring& guid) { return rig->NameServer(guid) == L"127.0.0.3" && rig->HasBackup(guid); }
    bool Restored(const std::wstring& guid) { return rig->NameServer(guid).empty() && !rig->HasBackup(guid); }
};

TEST_F(ServiceReceiverTest, ConnectedTwiceStartsOnceThenOnlyRedirects)
{
    Connected();
    // The first connected check starts the resolver once, resets and sets its forwards, and
    // redirects both adapters.
    receiver->ConditionCheck();
    EXPECT_EQ(rig->unbound->starts, 1);
    const Lines first = rig->ToolCommands();
    EXPECT_NE(std::find(first.begin(), first.end(), "forward_remove ."), first.end()) << "forwards are reset first";
    EXPECT_NE(std::find(first.begin(), first.end(), "forward_add . 203.0.113.53"), first.end());
    EXPECT_TRUE(Redirected(kWired));
    EXPECT_TRUE(Redirected(kWifi));
    EXPECT_EQ(executor->ModifiedAdapters().size(), 2u);

    // Cleared so that the second check's commands can be compared on their own.
    rig->launcher->calls.clear();
    receiver->ConditionCheck();
    EXPECT_EQ(rig->unbound->starts, 1);
    // Only the interface query runs: the receiver still reads the redirect address, but the
    // running resolver is neither started nor reconfigured.
    EXPECT_EQ(rig->ToolCommands(), (Lines{"get_option interface"})) << "no resolver action the second time";
    EXPECT_EQ(Count(kCheckBanner), 1u);
    // Modify runs on every check under code 1, while the check banner appeared only once because
    // the code did not change.
    EXPECT_EQ(Count(kModifyBanner), 2u);
    EXPECT_TRUE(log.Contains(zarv::log::info, "Current Event: 1 Last Event is 0"));
    EXPECT_TRUE(log.Contains(zarv::log::info, std::string("Internet connected. IP: ") + kIp));
    EXPECT_TRUE(log.Contains(zarv::log::info, "Location Key: K1 Status Code: 200"));
}

TEST_F(ServiceReceiverTest, DisconnectedRevertsAndStopsOrClearsTheResolver)
{
    for (bool stopUnbound : {true, false}) {
        SCOPED_TRACE(stopUnbound ? "StopUnbound=1" : "StopUnbound=0");
        // A fresh rig for each pass, with StopUnbound taken from the loop and the resolver address
        // given explicitly.
        rig = std::make_unique<RedirectRig>(std::string("[ApplicationSettings]\nStopUnbound=") + (stopUnbound ? "1" : "0") +
                                            "\n[UnboundInfoSection]\nDNSResolver=203.0.113.53\n");
        adapters.clear();
        adapters.emplace(kWired, rig->AddAdapter(kWired, L"Wired connection 1"));
        Rebuild();
        Connected();
        receiver->ConditionCheck();
        ASSERT_TRUE(Redirected(kWired));
        rig->launcher->calls.clear();
        log.Clear();

        // Dropping the connection moves the code from 1 to 2.
        host->SetSnapshot(false, kIp, adapters);
        receiver->ConditionCheck();
        EXPECT_TRUE(Restored(kWired));
        EXPECT_TRUE(executor->ModifiedAdapters().empty());
        EXPECT_TRUE(log.Contains(zarv::log::info, "Current Event: 2 Last Event is 1"));
        EXPECT_TRUE(log.Contains(zarv::log::info, "Internet disconnected."));
        EXPECT_EQ(rig->unbound->stops, stopUnbound ? 1 : 0);
        const Lines tool = rig->ToolCommands();
        // With StopUnbound the service is stopped; without it, the forwards are removed and the
        // service is left running.
        EXPECT_EQ(std::find(tool.begin(), tool.end(), "forward_remove .") != tool.end(), !stopUnbound);

        // Every later check reverts again; an adapter without backup says so, and a stopped
        // resolver counts as stopped.
        log.Clear();
        receiver->ConditionCheck();
        EXPECT_EQ(Count(kCheckBanner), 0u);
        EXPECT_TRUE(log.Contains(zarv::log::error, "Failed to revert DNS for: Wired connection 1"));
        EXPECT_FALSE(log.ContainsPrefix("Failed to stop Unbound service"));
        EXPECT_EQ(rig->unbound->stops, stopUnbound ? 1 : 0);
    }
}

TEST_F(ServiceReceiverTest, BypassedAndKeylessNetworksAreNotRedirected)
{
    struct Case {
        const char* what;
        std::string config;
        int keyStatus;
        Lines expected;
    };
    const Case cases[] = {
        {"bypassed", "[BypassIPs]\nIPList=198.51.100.1-198.51.100.20\n", 200,
         {"Current Event: 3 Last Event is 1", std::string("Intranet detected. IP: ") + kIp}},
        {"no valid key", "", 204, {"Current Event: 4 Last Event is 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig = std::make_unique<RedirectRig>();
        adapters.clear();
        adapters.emplace(kWired, rig->AddAdapter(kWired, L"Wired connection 1"));
        Rebuild();
        Connected();
        receiver->ConditionCheck();
        // Each case starts from a redirected adapter so that the revert is visible.
        ASSERT_TRUE(Redirected(kWired));

        rig->WriteSettings(c.config + "[UnboundInfoSection]\nDNSResolver=203.0.113.53\n");
        // The rewritten settings reach the receiver through the host, so the host is handed them
        // again.
        host->SetParts(rig->settings, executor);
        host->SetKey("K1", c.keyStatus);
        log.Clear();
        receiver->ConditionCheck();
        for (const auto& line : c.expected)
            EXPECT_TRUE(log.Contains(zarv::log::info, line)) << line;
        EXPECT_TRUE(Restored(kWired));
        EXPECT_EQ(rig->unbound->stops, 0) << "StopUnbound is off by default";
    }
}

TEST_F(ServiceReceiverTest, MissingPartsEndTheCheckSilently)
{
    struct Case {
        const char* what;
        bool monitor, keyWorker, executor, host;
    };
    // Each case removes one part the check needs. The check must then end without logging anything
    // or touching DNS.
    const Case cases[] = {
        {"no network monitor", false, true, true, true},
        {"no location key worker (code 9)", true, false, true, true},
        {"no executor", true, true, false, true},
        {"service gone", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = std::make_shared<FakeReceiverHost>();
        h->hasMonitor = c.monitor;
        h->hasKeyWorker = c.keyWorker;
        h->SetParts(rig->settings, c.executor ? executor : nullptr);
        h->SetSnapshot(true, kIp, adapters);
        h->SetKey("K1");
        // An empty weak pointer gives the receiver a host that can never be locked.
        CServiceReceiver r(c.host ? std::weak_ptr<IServiceReceiverHost>(h) : std::weak_ptr<IServiceReceiverHost>(), rig->registry);
        log.Clear();
        r.ConditionCheck();
        EXPECT_TRUE(log.Records().empty());
        // Adapter changes are only required to stay silent when the host is gone; with a host
        // present they may log reverts.
        r.OnAdaptersChanged(adapters, adapters);
        if (!c.host) {
            EXPECT_TRUE(log.Records().empty()) << "a receiver of a released service does nothing";
        }
    }
    EXPECT_FALSE(log.ContainsPrefix(kCheckBanner));
    EXPECT_FALSE(log.ContainsPrefix(kModifyBanner));
    EXPECT_EQ(rig->unbound->starts, 0);
    // Nothing was ever redirected, so the adapter stays in its original state.
    EXPECT_TRUE(Restored(kWired));
}

TEST_F(ServiceReceiverTest, AFailedStartIsRetriedAtTheNextCheck)
{
    // A nonzero start error makes the resolver start fail.
    rig->unbound->startError = 1053;
    Connected();
    receiver->ConditionCheck();
    EXPECT_TRUE(log.Contains(zarv::log::error, "Failed to start Unbound"));
    // A resolver that does not run names no address: nothing can be pointed at it yet.
    EXPECT_EQ(Count(kModifyBanner), 0u);
    EXPECT_FALSE(rig->HasBackup(kWired));

    rig->unbound->startError = 0;
    log.Clear();
    receiver->ConditionCheck();
    // The second check tries the start again, because the first one never succeeded.
    EXPECT_EQ(rig->unbound->starts, 2);
    EXPECT_EQ(Count(kCheckBanner), 0u) << "the same code: the repeated form of the event";
    EXPECT_FALSE(log.ContainsPrefix("Failed to start Unbound"));
    const Lines tool = rig->ToolCommands();
    EXPECT_NE(std::find(tool.begin(), tool.end(), "forward_add . 203.0.113.53"), tool.end());
    EXPECT_TRUE(Redirected(kWired));

    rig->launcher->calls.clear();
    receiver->ConditionCheck();
    EXPECT_EQ(rig->unbound->starts, 2) << "once started, no more attempts";
    EXPECT_EQ(rig->ToolCommands(), (Lines{"get_option interface"}));
}

TEST_F(ServiceReceiverTest, WithoutResolverAddressesRedirectionIsSkippedButRevertWorks)
{
    Connected();
    receiver->ConditionCheck();
    ASSERT_TRUE(Redirected(kWired));

    // This interface text yields no usable address, so redirection has nothing to point at.
    rig->interfaces = "!";
    log.Clear();
    receiver->ConditionCheck();
    EXPECT_EQ(Count(kModifyBanner), 0u);

    // Reverting needs no resolver address, so both adapters are still restored.
    host->SetSnapshot(false, "", adapters);
    receiver->ConditionCheck();
    EXPECT_TRUE(Restored(kWired));
    EXPECT_TRUE(Restored(kWifi));
}

TEST_F(ServiceReceiverTest, AddedAdaptersAreRevertedAndCheckedBeforeRemovedOnesAreReverted)
{
    Connected();
    receiver->ConditionCheck();
    // A third adapter arrives holding a backup a crashed run left behind.
    const std::wstring kTap = L"{11111111-2222-4333-8444-555555555555}";
    const CAdapterInfo tap = rig->AddAdapter(kTap, L"tap0");
    ASSERT_EQ(SetAdapterDns(rig->platform, tap, L"127.0.0.3", L"", true), 0u);
    AdapterMap added{{kTap, tap}};
    AdapterMap removed{{kWifi, adapters.at(kWifi)}};
    AdapterMap now{{kWired, adapters.at(kWired)}, {kTap, tap}};
    // The snapshot now lists the wired adapter and the new one, with the Wi-Fi adapter gone.
    host->SetSnapshot(true, kIp, now);
    log.Clear();

    receiver->OnAdaptersChanged(added, removed);
    const Lines m = log.Messages();
    // Returns the index of the first match at or after from, or m.size() when there is none.
    const auto at = [&](const std::string& text, size_t from = 0) {
        return static_cast<size_t>(std::find(m.begin() + from, m.end(), text) - m.begin());
    };
    // The expected order is: revert the added adapter, clearing its leftover backup; run the check
    // that redirects it; then revert the removed one. The last bound proves that the second revert
    // banner exists.
    const size_t revertAdded = at(kRevertBanner);
    const size_t modify = at(kModifyBanner);
    const size_t revertRemoved = at(kRevertBanner, revertAdded + 1);
    EXPECT_LT(revertAdded, modify);
    EXPECT_LT(modify, revertRemoved);
    EXPECT_LT(revertRemoved, m.size());
    EXPECT_TRUE(Redirected(kTap)) << "the new adapter is redirected at once under code 1";
    EXPECT_TRUE(Restored(kWifi));
    const auto modified = executor->ModifiedAdapters();
    EXPECT_EQ(modified.count(kTap), 1u);
    EXPECT_EQ(modified.count(kWifi), 0u);
}

TEST_F(ServiceReceiverTest, WlanNotifications)
{
    struct Case {
        const char* what;
        uint32_t code;
        bool data;
        uint32_t reason;
        bool knownGuid;
        bool reverts;
        bool checks;
    };
    // Per the table, code 21 always reverts, while code 10 reverts only with connection data and
    // reason 0. An interface absent from the snapshot skips the revert, and code 9 does nothing at
    // all. Every case but the last then runs a check.
    const Case cases[] = {
        {"disconnected", 21, false, 0, true, true, true},
        {"disconnected with data", 21, true, 7, true, true, true},
        {"connected, success", 10, true, 0, true, true, true},
        {"connected, failure", 10, true, 2, true, false, true},
        {"connected without data", 10, false, 0, true, false, true},
        {"interface not in the snapshot", 21, false, 0, false, false, true},
        {"other code", 9, true, 0, true, false, false},
    };
    Connected();
    receiver->ConditionCheck();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WlanNotification n;
        n.code = c.code;
        ASSERT_TRUE(InterfaceGuid::FromString(c.knownGuid ? kWifi : L"{99999999-9999-4999-8999-999999999999}",
                                              n.interfaceGuid));
        if (c.data) {
            n.connection = WlanConnectionData{};
            n.connection->reasonCode = c.reason;
        }
        log.Clear();
        receiver->OnWlanNotification(n);
        EXPECT_EQ(Count(kRevertBanner), c.reverts ? 1u : 0u);
        EXPECT_EQ(Count(kModifyBanner), c.checks ? 1u : 0u) << "a check under code 1 redirects again";
        // Each case leaves the Wi-Fi adapter redirected, either untouched or redirected again by
        // the check.
        EXPECT_TRUE(Redirected(kWifi));
    }
}

TEST_F(ServiceReceiverTest, DisconnectDeletesTheProfileSubkeyNamedBySwappedHex)
{
    // Each byte's two hex digits come out swapped: 0x48 gives 84 and 0x1F gives F1.
    EXPECT_EQ(CServiceReceiver::SsidKeyName(WlanConnectionData{2, {0x48, 0x1F}, 0}), L"84F1");
    EXPECT_EQ(CServiceReceiver::SsidKeyName(WlanConnectionData{3, {0x41, 0x00, 0x42}, 0}), L"14") << "ends at a zero byte";
    WlanConnectionData longSsid{};
    std::fill(std::begin(longSsid.ssid), std::end(longSsid.ssid), uint8_t{0xAB});
    // A length of 0xFFFFFFFF is capped at the array's 32 bytes, and each 0xAB becomes BA.
    longSsid.ssidLength = 0xFFFFFFFF;
    std::wstring expected;
    for (int i = 0; i < 32; ++i)
        expected += L"BA";
    EXPECT_EQ(CServiceReceiver::SsidKeyName(longSsid), expected) << "a length above 32 reads as 32";

    const std::wstring base = kTcpipInterfacesKey + kWifi;
    std::unique_ptr<IRegistryKey> key;
    // Two subkeys under the Wi-Fi interface: one named from the SSID used below, and one
    // unrelated.
    ASSERT_EQ(rig->registry->CreateKey(base + L"\\84F1", RegAccess::ReadWrite, key), 0u);
    ASSERT_EQ(rig->registry->CreateKey(base + L"\\5A", RegAccess::ReadWrite, key), 0u);
    Connected();
    WlanNotification n;
    n.code = WlanNotification::kDisconnected;
    ASSERT_TRUE(InterfaceGuid::FromString(kWifi, n.interfaceGuid));
    n.connection = WlanConnectionData{2, {0x48, 0x1F}, 0};
    receiver->OnWlanNotification(n);
    // Only the SSID's subkey is gone; its sibling and the interface key still open.
    EXPECT_EQ(rig->registry->OpenKey(base + L"\\84F1", RegAccess::Read, key), 2u);
    EXPECT_EQ(rig->registry->OpenKey(base + L"\\5A", RegAccess::Read, key), 0u);
    EXPECT_EQ(rig->registry->OpenKey(base, RegAccess::Read, key), 0u);

    // An empty SSID names no subkey: the interface's own key stays.
    n.connection = WlanConnectionData{0, {}, 0};
    receiver->OnWlanNotification(n);
    EXPECT_EQ(rig->registry->OpenKey(base + L"\\5A", RegAccess::Read, key), 0u);
}

TEST_F(ServiceReceiverTest, SettingsChangesRestartWhatTheyConcern)
{
    // The base settings; each case edits one fragment of them and offers the result against the
    // base in force.
    const std::string base = "[ApplicationSettings]\nInternetProbeInterval=10\nIPProbeInterval=20\n"
                             "[OSNServerInfoSection]\nLocationKey=K1\nOSNServerUrl=https://cloud.test\nRPCPort=7771\n"
                             "[BypassIPs]\nIPList=10.0.0.1,10.0.0.2\n[UnboundInfoSection]\nDNSResolver=203.0.113.53\n";
    struct Case {
        const char* what;
        std::string from, to;
        bool probes, location;
    };
    // Replaces the first occurrence of from, which must appear in the base text.
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Probe intervals restart the probes, while location fields, resolvers and the three added
    // keys retry the location. The bypass list counts as changed when its entries differ, but not
    // when it is merely reordered.
    const Case cases[] = {
        {"nothing changed", "RPCPort=7771", "RPCPort=7771", false, false},
        {"connection probe interval", "InternetProbeInterval=10", "InternetProbeInterval=11", true, false},
        {"IP probe interval", "IPProbeInterval=20", "IPProbeInterval=30", true, false},
        {"bypass list grows", "10.0.0.2", "10.0.0.2,10.0.0.3", false, true},
        {"bypass list reordered", "10.0.0.1,10.0.0.2", "10.0.0.2,10.0.0.1", false, false},
        {"bypass list same size, other entry", "10.0.0.2", "10.0.0.9", false, true},
        {"location key", "LocationKey=K1", "LocationKey=K2", false, true},
        {"server", "cloud.test", "cloud2.test", false, true},
        {"RPC port", "RPCPort=7771", "RPCPort=8443", false, true},
        {"resolvers", "DNSResolver=203.0.113.53", "DNSResolver=203.0.113.54", false, true},
        {"test mode", "IPProbeInterval=20", "IPProbeInterval=20\nTestMode=0", false, true},
        {"forward domain", "IPProbeInterval=20", "IPProbeInterval=20\nForwardDomain=1", false, true},
        {"dynamic zones", "DNSResolver=203.0.113.53", "DNSResolver=203.0.113.53\nDynamicForwardZones=a", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the settings in force to the base text, so every case compares against the same
        // starting point.
        rig->WriteSettings(base);
        auto h = std::make_shared<FakeReceiverHost>();
        h->SetParts(rig->settings, executor);
        // A new host and receiver for each case, so restart counts start from zero.
        CServiceReceiver r(h, rig->registry);
        const auto path = rig->root.path() / "fresh.ini";
        WriteFileText(path, edit(c.from, c.to));
        auto fresh = std::make_shared<CSettings>(path.wstring());
        ASSERT_TRUE(fresh->Load(false));
        log.Clear();
        r.OnSettingsChanged(fresh);
        EXPECT_EQ(h->calls().probeRestarts, c.probes ? 1 : 0);
        EXPECT_EQ(h->calls().retriesWithPreviousIp, c.location ? 1 : 0);
        EXPECT_EQ(log.Contains(zarv::log::info, "Restart probe caused by settings about probe interval changed"), c.probes);
        EXPECT_EQ(log.Contains(zarv::log::info, "Retry retrieve location caused by settings about location changed"),
                  c.location);
        EXPECT_TRUE(log.Contains(zarv::log::info, "======== LOAD SETTINGS =======")) << "the settings in force reload";
    }

    // Without settings in force everything counts as changed.
    auto h = std::make_shared<FakeReceiverHost>();
    CServiceReceiver r(h, rig->registry);
    r.OnSettingsChanged(rig->settings);
    EXPECT_EQ(h->calls().probeRestarts, 1);
    EXPECT_EQ(h->calls().retriesWithPreviousIp, 1);
}

TEST_F(ServiceReceiverTest, StartUpPublishesTheSettingsInForceAndSetsTheLogFilter)
{
    for (bool debug : {true, false}) {
        rig->WriteSettings(std::string("[ApplicationSettings]\nLogDebug=") + (debug ? "1" : "0") + "\n");
        host->SetParts(rig->settings, executor);
        log.Clear();
        receiver->OnSettingsChanged(rig->settings); // the same object on both sides
        EXPECT_EQ(host->calls().probeRestarts, 0);
        EXPECT_EQ(host->calls().retriesWithPreviousIp, 0);
        EXPECT_TRUE(log.Contains(zarv::log::info, "======== LOAD SETTINGS ======="));
        // A debug record passes the filter only when LogDebug was 1.
        ZLOG(debug) << "debug probe";
        EXPECT_EQ(log.Contains(zarv::log::debug, "debug probe"), debug);
    }
    // The filter outlives the test, so it is set explicitly once the loop has left it at the
    // LogDebug=0 setting.
    zarv::log::SetLogFilter(true);
}

TEST_F(ServiceReceiverTest, SessionEvents)
{
    struct Case {
        const char* what;
        uint32_t type;
        std::optional<uint32_t> session;
        std::vector<uint32_t> logons;
        bool revertsAll;
    };
    // Logon and console connect report their session to the host, and logoff and console
    // disconnect revert all adapters. A logon without a session id, and type 3, do neither.
    const Case cases[] = {
        {"logon", sessionevent::kSessionLogon, 3u, {3}, false},
        {"console connect", sessionevent::kConsoleConnect, 4u, {4}, false},
        {"logoff", sessionevent::kSessionLogoff, 3u, {}, true},
        {"console disconnect", sessionevent::kConsoleDisconnect, 4u, {}, true},
        {"logon without data", sessionevent::kSessionLogon, std::nullopt, {}, false},
        {"remote connect", 3, 5u, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each case so its recorded calls start empty, which is why Rebuild must
        // make a receiver over it.
        host = std::make_shared<FakeReceiverHost>();
        Rebuild();
        Connected();
        receiver->ConditionCheck();
        const int stopsBefore = rig->unbound->stops;
        log.Clear();
        receiver->OnSessionEvent(c.type, c.session);
        EXPECT_EQ(host->calls().logons, c.logons);
        EXPECT_EQ(Restored(kWired) && Restored(kWifi), c.revertsAll);
        EXPECT_EQ(rig->unbound->stops, stopsBefore) << "the resolver keeps running";
        EXPECT_EQ(Count(kCheckBanner), 0u) << "no condition check follows";
        if (c.revertsAll) {
            receiver->ConditionCheck();
            EXPECT_TRUE(Redirected(kWired)) << "the next connected check redirects again";
            EXPECT_EQ(Count(kCheckBanner), 0u);
        }
    }
}

TEST_F(ServiceReceiverTest, KeysGoToTheUserCreatorBeforeTheCheck)
{
    Connected();
    auto key = std::make_shared<CLocationKey>();
    key->key = "K1";
    key->statusCode = 200;
    receiver->OnLocationKeyChanged(key);
    receiver->OnLocationKeyChanged(nullptr);
    ASSERT_EQ(host->calls().keysToCreator.size(), 1u) << "a null key is not handed over";
    EXPECT_EQ(host->calls().keysToCreator[0], key);
    EXPECT_EQ(Count(kModifyBanner), 2u) << "both run the condition check";

    // Without a user creator, the key still triggers a check.
    host->hasUserCreator = false;
    receiver->OnLocationKeyChanged(key);
    EXPECT_EQ(Count(kModifyBanner), 3u);
}

TEST_F(ServiceReceiverTest, ExternalAddressesGoToTheLocationKeyWorkerWithoutACheck)
{
    Connected();
    // Each external address, the empty one included, goes to the location key worker; a connection
    // change logs nothing.
    receiver->OnExternalIpChanged("203.0.113.9");
    receiver->OnExternalIpChanged("");
    receiver->OnConnectionChanged(true);
    EXPECT_EQ(host->calls().retrievals, (Lines{"203.0.113.9", ""}));
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(ServiceReceiverTest, ConcurrentPublishersEndWithoutDeadlock)
{
    Connected();
    WlanNotification wlan;
    wlan.code = WlanNotification::kDisconnected;
    InterfaceGuid::FromString(kWifi, wlan.interfaceGuid);
    auto key = std::make_shared<CLocationKey>();
    key->key = "K1";
    key->statusCode = 200;
    const AdapterMap one{{kWifi, adapters.at(kWifi)}};

    // Six threads each make 25 calls, cycling through six operations with a per-thread offset so
    // that different operations overlap at any moment.
    auto run = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    switch ((t + i) % 6) {
                    case 0: receiver->OnAdaptersChanged(one, {}); break;
                    case 1: receiver->OnLocationKeyChanged(key); break;
                    case 2: receiver->OnWlanNotification(wlan); break;
                    case 3: receiver->OnSessionEvent(sessionevent::kSessionLogoff, 1u); break;
                    // Alternates connected and disconnected snapshots, so checks both redirect and
                    // revert during the run.
                    case 4: host->SetSnapshot(i % 2 == 0, kIp, adapters); receiver->ConditionCheck(); break;
                    case 5: executor->Execute({zarv::redirect::kRevert, {}, {}}); break;
                    }
                }
            });
        for (auto& th : threads)
            th.join();
    });
    // A deadlock would leave the threads blocked for good; ending the process is the only bound.
    if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "publishers deadlocked";
        std::abort();
    }
    // get rethrows anything the async task threw.
    run.get();
    // A final disconnected check must leave every adapter restored and the executor's map empty,
    // whatever order the threads ran in.
    host->SetSnapshot(false, "", adapters);
    receiver->ConditionCheck();
    EXPECT_TRUE(Restored(kWired));
    EXPECT_TRUE(Restored(kWifi));
    EXPECT_TRUE(executor->ModifiedAdapters().empty());
}

} // namespace
