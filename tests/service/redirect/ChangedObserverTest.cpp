/*
 * Checks that CChangedObserver's Publish passes each CChangeReceiver callback to every listed
 * receiver, in the order they were appended. Recorder writes one line per call into a journal that
 * all recorders share, so the journal's order shows the dispatch order. It also keeps pointers to
 * the arguments it was handed, so a test can compare them with the caller's own objects. The
 * fixture appends service, null and frame, in that order, before each test. Recorder derives from
 * enable_shared_from_this so it can count the owners alive during a call.
 */
#include "service/redirect/ChangedObserver.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Notes each call with the receiver's name and the identity of what it was handed.
class Recorder : public CChangeReceiver, public std::enable_shared_from_this<Recorder> {
public:
    // Holds the journal by reference, so the vector must outlive the recorder. Every recorder in a
    // fixture writes into the same vector, which is what makes the interleaving of receivers
    // visible.
    Recorder(std::string n, std::vector<std::string>& j) : name(std::move(n)), journal(j) {}

    void OnAdaptersChanged(const AdapterMap& added, const AdapterMap& removed) override
    {
        Note("adapters " + std::to_string(added.size()) + "/" + std::to_string(removed.size()));
        // Keeps the address of the map it was handed rather than a copy, so a test can check that
        // the caller's own object reached the receiver. The pointer is only meaningful while that
        // object lives.
        addedSeen = &added;
    }
    void OnExternalIpChanged(const std::string& address) override { Note("ip " + address); }
    void OnConnectionChanged(bool connected) override { Note(connected ? "connected" : "disconnected"); }
    void OnLocationKeyChanged(const CLocationKeyPtr& key) override
    {
        Note("key");
        // The raw pointer identifies the shared object, so equality with the caller's key.get()
        // shows that no new key was made on the way.
        keySeen = key.get();
    }
    void OnWlanNotification(const WlanNotification& n) override
    {
        Note("wlan " + std::to_string(n.code));
        wlanSeen = &n;
    }
    void OnSettingsChanged(const CSettingsPtr& settings) override
    {
        Note("settings");
        settingsSeen = settings.get();
    }
    void OnSessionEvent(uint32_t type, const std::optional<uint32_t>& session) override
    {
        Note("session " + std::to_string(type) + " " + (session ? std::to_string(*session) : "-"));
        // The journal line is already written before the throw, so a test can see that the
        // throwing receiver was reached.
        if (throwOnSession)
            throw std::runtime_error("boom");
    }

    void Note(const std::string& what)
    {
        journal.push_back(name + ": " + what);
        // The list's reference plus the publisher's temporary one.
        heldDuringCall = weak_from_this().use_count();
    }

    std::string name;
    std::vector<std::string>& journal;
    const AdapterMap* addedSeen = nullptr;
    const CLocationKey* keySeen = nullptr;
    const WlanNotification* wlanSeen = nullptr;
    const CSettings* settingsSeen = nullptr;
    // Overwritten by every Note, so it reflects only the most recent call.
    long heldDuringCall = 0;
    bool throwOnSession = false;
};

class ChangedObserverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        observer.Append(service);
        // Appended between the two real receivers. Size later reports 2, so a null entry is
        // dropped rather than stored.
        observer.Append(nullptr);
        observer.Append(frame);
    }

    // Declared before the recorders because members initialise in declaration order, and their
    // initialisers bind to this vector.
    std::vector<std::string> journal;
    std::shared_ptr<Recorder> service = std::make_shared<Recorder>("service", journal);
    std::shared_ptr<Recorder> frame = std::make_shared<Recorder>("frame", journal);
    CChangedObserver observer;
};

} // namespace

TEST_F(ChangedObserverTest, EveryOperationReachesReceiversInListOrder)
{
    AdapterMap added;
    added[L"{1}"] = CAdapterInfo{L"{1}", L"eth0", L""};
    observer.Publish(&CChangeReceiver::OnAdaptersChanged, added, AdapterMap());
    observer.Publish(&CChangeReceiver::OnExternalIpChanged, std::string("203.0.113.7"));
    observer.Publish(&CChangeReceiver::OnConnectionChanged, true);
    observer.Publish(&CChangeReceiver::OnLocationKeyChanged, std::make_shared<CLocationKey>());
    WlanNotification wlan;
    wlan.code = WlanNotification::kDisconnected;
    observer.Publish(&CChangeReceiver::OnWlanNotification, wlan);
    observer.Publish(&CChangeReceiver::OnSettingsChanged, std::make_shared<CSettings>(L"/c.ini"));
    observer.Publish(&CChangeReceiver::OnSessionEvent, 5u, std::optional<uint32_t>(3));
    // Note journals an empty optional as a dash, so this pair reads "session 6 -".
    observer.Publish(&CChangeReceiver::OnSessionEvent, 6u, std::optional<uint32_t>());

    EXPECT_EQ(observer.Size(), 2u) << "a null receiver is not listed";
    const std::vector<std::string> expected = {
        "service: adapters 1/0", "frame: adapters 1/0", "service: ip 203.0.113.7", "frame: ip 203.0.113.7",
        "service: connected",    "frame: connected",    "service: key",            "frame: key",
        "service: wlan 21",      "frame: wlan 21",      "service: settings",       "frame: settings",
        "service: session 5 3",  "frame: session 5 3",  "service: session 6 -",    "frame: session 6 -",
    };
    EXPECT_EQ(journal, expected);
    // The fixture's own pointer already counts as one owner, so a count of at least 2 means
    // another owner kept the receiver alive while it ran.
    EXPECT_GE(service->heldDuringCall, 2) << "the publisher holds its own reference during the call";
}

TEST_F(ChangedObserverTest, ReceiversGetTheSameArguments)
{
    AdapterMap added;
    const auto key = std::make_shared<CLocationKey>();
    const auto settings = std::make_shared<CSettings>(L"/c.ini");
    WlanNotification wlan;
    observer.Publish(&CChangeReceiver::OnAdaptersChanged, added, AdapterMap());
    observer.Publish(&CChangeReceiver::OnLocationKeyChanged, key);
    observer.Publish(&CChangeReceiver::OnWlanNotification, wlan);
    observer.Publish(&CChangeReceiver::OnSettingsChanged, settings);

    // Both receivers must have seen the very same objects the test created, compared by address.
    for (const auto& r : {service, frame}) {
        EXPECT_EQ(r->addedSeen, &added);
        EXPECT_EQ(r->keySeen, key.get()) << "the shared key, not a copy";
        EXPECT_EQ(r->wlanSeen, &wlan) << "the record by reference";
        EXPECT_EQ(r->settingsSeen, settings.get());
    }
}

TEST_F(ChangedObserverTest, AThrowingReceiverDoesNotStopTheWalk)
{
    service->throwOnSession = true;
    // Publish must absorb the exception. The journal then shows that frame still got the call
    // after service threw.
    EXPECT_NO_THROW(observer.Publish(&CChangeReceiver::OnSessionEvent, 5u, std::optional<uint32_t>(1)));
    EXPECT_EQ(journal, (std::vector<std::string>{"service: session 5 1", "frame: session 5 1"}));
}
