// The adapter poll: what a sequence of listings reports, VPN adapters left out, failed
// listings keeping the last list.
#include "service/network/ChangeMonitors.h"
#include "platform/TextConv.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

namespace {

// Equality lets the whole recorded sequence be compared at once; the callback's third map is not
// kept.
struct Change {
    AdapterMap added, removed;
    bool operator==(const Change& o) const { return added == o.added && removed == o.removed; }
};

class RecordingOwner : public INetworkChangeOwner {
public:
    void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed, const AdapterMap&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back({added, removed});
    }
    void OnWlanNotification(const WlanNotification&) override {}
    void RestartProbes() override {}

    std::mutex mutex; // guards changes
    std::vector<Change> changes;
};

CAdapterInfo Info(const std::wstring& guid, const std::wstring& name, const std::wstring& description = L"Ethernet")
{
    return {guid, name, description};
}

TEST(NetworkAdapterMonitorTest, ReportsAddedAndRemovedByGuidAndKeepsTheListWhenListingFails)
{
    const CAdapterInfo a = Info(L"{A}", L"eth0");
    // Same GUID as a, so only the name and description differ.
    const CAdapterInfo renamed = Info(L"{A}", L"LAN", L"Other driver");
    const CAdapterInfo vpn = Info(L"{V}", L"tap0", L"TAP-Windows Adapter V9");
    const CAdapterInfo c = Info(L"{C}", L"eth1");
    // Each poll takes the next listing; nullopt is a failed one.
    const std::vector<std::optional<AdapterMap>> listings = {
        AdapterMap{{a.guid, a}, {vpn.guid, vpn}},
        AdapterMap{{a.guid, renamed}},
        std::nullopt,
        std::nullopt,
        AdapterMap{},
        AdapterMap{{c.guid, c}},
    };
    std::mutex mutex; // guards next
    std::condition_variable done;
    std::size_t next = 0;
    auto owner = std::make_shared<RecordingOwner>();
    auto monitor = std::make_shared<CNetworkAdapterMonitor>(
        owner,
        [&](AdapterMap& out) {
            std::lock_guard<std::mutex> lock(mutex);
            // std::min keeps every poll past the end on the last listing, so later polls see no
            // further change.
            const auto& listing = listings[std::min(next, listings.size() - 1)];
            ++next;
            done.notify_all();
            // A failed listing returns false and leaves out untouched; the expected changes show
            // that the monitor keeps its last list then.
            if (!listing)
                return false;
            out = *listing;
            return true;
        },
        nullptr, std::chrono::milliseconds(5));
    monitor->Start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // next must pass size + 1, that is 8 polls, two more than there are listings, so the
        // repeats of the last listing are shown to report nothing.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return next > listings.size() + 1; }));
    }
    auto stopped = std::async(std::launch::async, [&] {
        monitor->Stop();
        monitor->Join();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // Traced: poll 1 adds a and leaves tap0 out, and poll 2 changes only a's name and description.
    // Polls 3 and 4 fail, poll 5 is empty and removes a, and poll 6 adds c.
    const std::vector<Change> expected = {
        {{{a.guid, a}}, {}}, // first poll: every adapter but the VPN one is new
        {{}, {{a.guid, a}}}, // a rename alone changed nothing, so the name known is the first one
        {{{c.guid, c}}, {}},
    };
    std::lock_guard<std::mutex> lock(owner->mutex);
    EXPECT_EQ(owner->changes, expected);
    // The current list follows the last listing.
    EXPECT_EQ(monitor->Current(), (AdapterMap{{c.guid, c}}));
}

TEST(NetworkAdapterMonitorTest, VpnAdaptersAreKnownByTheirDescription)
{
    // The expectations ignore case for the Cisco pair, yet "Tap adapter" and "Some vpn" stay
    // non-VPN, so neither word alone is enough; an empty description is not VPN.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"TAP-Windows Adapter V9", true},
        {L"Tap adapter", false},
        {L"FORTINET virtual ethernet", true},
        {L"Cisco AnyConnect Secure Mobility", true},
        {L"cisco anyconnect", true},
        {L"Some vpn", false},
        {L"WireGuard VPN", true},
        {L"PANGP Virtual Ethernet Adapter", true},
        {L"Intel(R) Ethernet Connection", false},
        {L"", false},
    };
    for (const auto& [description, vpn] : cases)
        EXPECT_EQ(IsVpnAdapter(Info(L"{X}", L"x", description)), vpn) << zarv::text::WideToUtf8(description);
}

} // namespace
