/*
 * Tests the registration helpers and the user creator. Once a usable location key arrives, the
 * creator posts a JSON-RPC registration for the current user, then publishes a name built from the
 * returned account id. RegisterUserTest covers the pure functions: parsing a reply into a
 * RegistrationResult, escaping the request body, and building the URL and headers. The fixture
 * wires a creator to a FakeExchange, which scripts replies and records requests, and to a
 * Published sink, which gathers every published name. Each creator test feeds SetZarvUser,
 * OnLocationKeyChanged and OnInternalIpChanged in some order and ends with Stop.
 */
#include "service/provision/RegisterUser.h"
#include "service/provision/ZARVUserCreator.h"

#include "support/LogRecorder.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using zarv::test::LogRecorder;

namespace {

// Answers each POST with the next scripted reply (the last one repeats); "HANG" waits for the stop.
class FakeExchange : public IRegistrationExchange {
public:
    // The deque must hold at least one reply, because Post reads front() without checking for an
    // empty deque.
    explicit FakeExchange(std::deque<std::string> r) : replies(std::move(r)) {}

    // Post records the request and notifies before it looks at the reply, so WaitRequests(n)
    // counts a request even when that request then hangs.
    std::string Post(const RegistrationRequest& request, const std::atomic<bool>& stop) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        requests.push_back(request);
        std::string reply = replies.front();
        if (replies.size() > 1)
            replies.pop_front();
        changed.notify_all();
        // wait_for releases the mutex while it sleeps, so Requests and WaitRequests still run from
        // other threads during a hang. The 20 ms poll notices stop turning true, and the attempt
        // then ends with an empty reply.
        if (reply == "HANG") {
            hanging = true;
            changed.notify_all();
            while (!stop.load())
                changed.wait_for(lock, std::chrono::milliseconds(20));
            return std::string();
        }
        return reply;
    }

    // Bounded wait for the n-th request.
    bool WaitRequests(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false after 20 seconds, so a creator that never posts fails the test instead of
        // stalling it.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return requests.size() >= n; });
    }

    // Hands back a copy made under the lock, so callers can inspect it while the creator's thread
    // may still be posting.
    std::vector<RegistrationRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> replies;
    std::vector<RegistrationRequest> requests;
    bool hanging = false;
};

// Lock-guarded sink for the names the creator publishes. Add wakes every waiter, and WaitFor
// re-checks its predicate against all names so far.
struct Published {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;

    void Add(const std::string& n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(n);
        changed.notify_all();
    }
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives up after 20 seconds and returns the predicate's last result.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pred(names); });
    }
    std::vector<std::string> All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
};

// Builds a success reply with one result member that carries the given id and the name alice@corp.
// The id is pasted in unescaped, so tests can pass ids that are not digits.
std::string OkReply(const std::string& id)
{
    return "{\"jsonrpc\":\"2.0\",\"result\":{\"AAAA\":{\"id\":\"" + id + "\",\"name\":\"alice@corp\"}},\"id\":1}";
}

// The defaults (status 200, a non-empty server, detail 7) give a key the creator acts on.
// IdleWithoutAUsableKey shows that statuses 404 and 500 and an empty server are ignored.
CLocationKeyPtr Key(int status = 200, const std::string& server = "zarv.example", const std::string& detail = "7")
{
    auto k = std::make_shared<CLocationKey>();
    k->key = "KEY1";
    k->server = server;
    k->statusCode = status;
    k->detail = detail;
    return k;
}

// rfind with start position 0 can only match at the beginning, so this is a prefix test over every
// name.
bool HasPrefix(const std::vector<std::string>& names, const std::string& prefix)
{
    for (const auto& n : names)
        if (n.rfind(prefix, 0) == 0)
            return true;
    return false;
}

class ZARVUserCreatorTest : public ::testing::Test {
protected:
    // A fresh FakeExchange and a cleared sink let a loop of cases reuse the fixture without
    // leftovers. The 10 ms retry makes repeated failures finish quickly. The creator is started
    // before it is returned, so callers only feed it events.
    std::shared_ptr<CZARVUserCreator> Make(std::deque<std::string> replies, CSettingsPtr settings = nullptr)
    {
        // The old exchange may still be held by an earlier creator. Replacing the pointer here
        // only changes which exchange the tests inspect.
        exchange = std::make_shared<FakeExchange>(std::move(replies));
        {
            std::lock_guard<std::mutex> lock(published.mutex);
            published.names.clear();
        }
        CZARVUserCreator::Delays d;
        d.retry = std::chrono::milliseconds(10);
        d.hour = std::chrono::hours(1);
        auto c = std::make_shared<CZARVUserCreator>(
            settings, exchange, [this](const std::string& n) { published.Add(n); }, d);
        c->Start();
        return c;
    }

    // Each argument is pasted directly after its section header, so it must end in a newline. An
    // example is "TestMode=1\n".
    CSettingsPtr SettingsWith(const std::string& application, const std::string& serverInfo)
    {
        zarv::test::WriteFileText(dir / "config.ini",
                                  "[ApplicationSettings]\n" + application + "[OSNServerInfoSection]\n" + serverInfo);
        auto s = std::make_shared<CSettings>((dir / "config.ini").wstring());
        s->Load(false);
        return s;
    }

    LogRecorder log;
    zarv::test::TempDir dir;
    std::shared_ptr<FakeExchange> exchange;
    Published published;
};

} // namespace

// Each row pairs a raw reply with the expected result; the method name is the same for every row.
// With two members, x and y, the id and name come from x. A numeric id such as 4294967296 comes
// back as its text, while 1.5 and object ids come back empty.
TEST(RegisterUserTest, RepliesGiveResults)
{
    const struct {
        const char* reply;
        bool ok;
        const char* id;
        const char* name;
        const char* details; // nullptr: the reply itself; "*": any non-empty text
    } rows[] = {
        {"{\"result\":{\"x\":{\"id\":\"1234\",\"name\":\"a@b\"}}}", true, "1234", "a@b", ""},
        {"{\"result\":{\"x\":{\"id\":\"1\",\"name\":\"n1\"},\"y\":{\"id\":\"2\"}}}", true, "1", "n1", ""},
        {"{\"result\":{}}", true, "", "", ""},
        {"{\"result\":{\"x\":{}}}", true, "", "", ""},
        {"{\"result\":false}", false, "", "", "Failed to Authenticate"},
        {"xx{\"result\":falsehood", false, "", "", "Failed to Authenticate"},
        {"{\"result\":null}", false, "", "", "Null Response"},
        {"{\"error\":{\"code\":1}}", false, "", "", nullptr},
        {"{\"result\":\"SQLSTATE[23000]\"}", false, "", "", nullptr},
        {"", false, "", "", "Empty Response: Internal Server Error"},
        {"garbage", false, "", "", "*"},
        // Wrong shapes count as missing members, never as an exception.
        {"{\"result\":[1]}", true, "", "", ""},
        {"[1,2]", true, "", "", ""},
        {"{\"result\":{\"x\":{\"id\":{\"a\":1},\"name\":[1]}}}", true, "", "", ""},
        {"{\"result\":{\"x\":1}}", true, "", "", ""},
        {"{\"result\":{\"x\":{\"id\":4294967296,\"name\":\"n\"}}}", true, "4294967296", "n", ""},
        {"{\"result\":{\"x\":{\"id\":12,\"name\":3}}}", true, "12", "", ""},
        {"{\"result\":{\"x\":{\"id\":1.5}}}", true, "", "", ""},
    };
    // SCOPED_TRACE tags every failure with the reply that caused it.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply);
        const RegistrationResult result = RegistrationResultFromReply(r.reply);
        EXPECT_EQ(result.method, "account_user_add_from_zarv");
        EXPECT_EQ(result.ok, r.ok);
        EXPECT_EQ(result.id, r.id);
        EXPECT_EQ(result.name, r.name);
        if (r.details == nullptr)
            EXPECT_EQ(result.errorDetails, r.reply);
        else if (std::string(r.details) == "*")
            EXPECT_FALSE(result.errorDetails.empty());
        else
            EXPECT_EQ(result.errorDetails, r.details);
    }
}

TEST(RegisterUserTest, DeepNestingIsAFailureNotAnException)
{
    // 100000 unmatched opening brackets must produce a failed result with details, not a throw and
    // not unbounded recursion.
    const RegistrationResult r = RegistrationResultFromReply(std::string(100000, '['));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.errorDetails.empty());
}

TEST(RegisterUserTest, BodyEscapesEveryText)
{
    EXPECT_EQ(RegistrationBody("K\"1", "ID", "a\\b@c", "x\ny"),
              "{\"jsonrpc\":\"2.0\",\"method\":\"account_user_add_from_zarv\",\"params\":[\"K\\\"1\",null,false,"
              "{\"ID\":{\"upn\":\"a\\\\b@c\",\"dn\":\"x\\u000Ay\"}}],\"id\":1}");
}

TEST(RegisterUserTest, RequestUrlAndHeaders)
{
    const struct {
        unsigned port;
        const char* url;
    } rows[] = {{0, "https://zarv.example:7771/api/zarv"}, {8443, "https://zarv.example:8443/api/zarv"}};
    for (const auto& r : rows) {
        const RegistrationRequest req = RegistrationRequestFor("zarv.example", r.port, "{}", "Sat Dec  5 08:01:02 2026");
        EXPECT_EQ(req.url, r.url);
        // Content-Length is 2 because the body {} is two bytes. The headers come in this fixed
        // order, with no space after each colon.
        EXPECT_EQ(req.headers,
                  (std::vector<std::string>{"Host:zarv.example", "User-Agent:brk_rpc_api",
                                            "Content-Type:application/json-rpc", "Cache-Control:no-store, no-cache",
                                            "Pragma:no-cache", "Date:Sat Dec  5 08:01:02 2026",
                                            "Accept:application/json-rpc", "Connection:keep-alive",
                                            "Content-Length:2"}));
    }
}

TEST_F(ZARVUserCreatorTest, RegistersAndPublishesTheAccountId)
{
    // The expected published prefix is the one for account id 1234. The request carries KEY1, the
    // upn alice@corp built from the user and domain, and the dn alice.
    auto c = Make({OkReply("1234")});
    c->SetZarvUser("alice", "corp");
    c->OnLocationKeyChanged(Key());
    ASSERT_TRUE(published.WaitFor([](const auto& n) { return HasPrefix(n, "B000004D2"); }));
    EXPECT_EQ(c->AccountId(), "1234");
    const auto requests = exchange->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://zarv.example:7771/api/zarv");
    EXPECT_FALSE(requests[0].verify); // no settings: test mode
    EXPECT_NE(requests[0].body.find("\"KEY1\",null,false,{\""), std::string::npos);
    EXPECT_NE(requests[0].body.find("\":{\"upn\":\"alice@corp\",\"dn\":\"alice\"}}],\"id\":1}"), std::string::npos);
    // ssl 0 matches verify being false when the creator has no settings.
    EXPECT_TRUE(log.Contains(zarv::log::info,
                             "Try to create user: alice@corp with location: KEY1 on server: zarv.example with ssl: 0"));
    c->Stop();
}

TEST_F(ZARVUserCreatorTest, IdleWithoutAUsableKey)
{
    const struct {
        int status;
        const char* server;
    } rows[] = {{404, "zarv.example"}, {200, ""}, {500, "zarv.example"}};
    for (const auto& r : rows) {
        auto c = Make({OkReply("1")});
        c->OnLocationKeyChanged(Key(r.status, r.server));
        c->SetZarvUser("alice", "corp");
        // Because Stop runs after both events, any attempt would already show up in the recorded
        // requests.
        c->Stop(); // the posted handlers have run or been dropped; no attempt either way
        EXPECT_TRUE(exchange->Requests().empty());
    }
    // Checked once over all three rows: no unusable key ever reached the point of logging an
    // attempt.
    EXPECT_FALSE(log.ContainsPrefix("Try to create user: "));
}

TEST_F(ZARVUserCreatorTest, FailuresAreLoggedAndRetried)
{
    const struct {
        const char* reply;
        const char* details;
    } rows[] = {{"{\"result\":false}", "Failed to Authenticate"},
                {"", "Empty Response: Internal Server Error"},
                {"{\"result\":null}", "Null Response"}};
    for (const auto& r : rows) {
        // Two failures followed by success. Exactly three posts show that each failure leads to
        // one retry and no more.
        auto c = Make({r.reply, r.reply, OkReply("5")});
        c->SetZarvUser("alice", "corp");
        c->OnLocationKeyChanged(Key());
        ASSERT_TRUE(published.WaitFor([](const auto& n) { return HasPrefix(n, "B00000005"); }));
        EXPECT_EQ(exchange->Requests().size(), 3u);
        // The logged status is 0 for every failure row, and the details text matches what
        // RegistrationResultFromReply gives for that reply.
        EXPECT_TRUE(log.Contains(zarv::log::warning,
                                 std::string("Failed to create ZARV user, status: 0 error details: ") + r.details));
        c->Stop();
    }
}

TEST_F(ZARVUserCreatorTest, EmptyResultPublishesNothingAndRetries)
{
    // {"result":{}} parses as ok but with an empty id. Nothing is published, the creator tries
    // again, and no failure is logged.
    auto c = Make({"{\"result\":{}}", OkReply("9")});
    c->SetZarvUser("alice", "corp");
    c->OnLocationKeyChanged(Key());
    ASSERT_TRUE(published.WaitFor([](const auto& n) { return HasPrefix(n, "B00000009"); }));
    EXPECT_EQ(exchange->Requests().size(), 2u);
    EXPECT_FALSE(log.ContainsPrefix("Failed to create ZARV user"));
    c->Stop();
}

TEST_F(ZARVUserCreatorTest, RpcPortAndVerificationFromSettings)
{
    const struct {
        const char* application;
        const char* serverInfo;
        const char* url;
        bool verify;
    } rows[] = {{"TestMode=0\n", "RPCPort=0\n", "https://zarv.example:7771/api/zarv", true},
                {"TestMode=1\n", "RPCPort=8443\n", "https://zarv.example:8443/api/zarv", false}};
    for (const auto& r : rows) {
        auto c = Make({OkReply("1")}, SettingsWith(r.application, r.serverInfo));
        c->SetZarvUser("alice", "corp");
        c->OnLocationKeyChanged(Key());
        ASSERT_TRUE(exchange->WaitRequests(1));
        // The request is already recorded, so stopping first keeps the checks from racing the
        // creator.
        c->Stop();
        EXPECT_EQ(exchange->Requests()[0].url, r.url);
        EXPECT_EQ(exchange->Requests()[0].verify, r.verify);
    }
}

TEST_F(ZARVUserCreatorTest, AddressChangeRepublishesWithoutRegistering)
{
    auto c = Make({OkReply("1234")});
    // The address is set before any registration, so the first published name already includes it.
    c->OnInternalIpChanged({"10.0.0.5"});
    c->SetZarvUser("alice", "corp");
    c->OnLocationKeyChanged(Key());
    // The expected prefix combines id 1234, the key's detail 7 and the address 10.0.0.5.
    ASSERT_TRUE(published.WaitFor([](const auto& n) { return HasPrefix(n, "B000004D2.D00000007.H0A000005"); }));
    c->OnInternalIpChanged({"10.0.0.9", "10.0.0.5"});
    ASSERT_TRUE(published.WaitFor([](const auto& n) { return HasPrefix(n, "B000004D2.D00000007.H0A000009"); }));
    // Republishing after an address change reuses the stored account id; no second post is made.
    EXPECT_EQ(exchange->Requests().size(), 1u);
    c->Stop();
}

TEST_F(ZARVUserCreatorTest, IdsThatAreNotWholeNumbersPublishTheEmptyName)
{
    // 4294967296 is one more than the largest 32-bit unsigned value, and 12a and - are not plain
    // digits. None of them may produce a name starting with B.
    for (const char* id : {"4294967296", "12a", "-"}) {
        auto c = Make({OkReply(id)});
        c->SetZarvUser("alice", "corp");
        c->OnLocationKeyChanged(Key());
        ASSERT_TRUE(exchange->WaitRequests(1));
        c->Stop();
        EXPECT_FALSE(HasPrefix(published.All(), "B"));
    }
}

TEST_F(ZARVUserCreatorTest, ChangesDuringAHangingAttemptDoNotWaitForIt)
{
    auto c = Make({"HANG"});
    c->SetZarvUser("alice", "corp");
    c->OnLocationKeyChanged(Key());
    // At this point the only attempt is stuck inside Post, holding the creator's exchange call.
    ASSERT_TRUE(exchange->WaitRequests(1));
    std::vector<std::thread> threads;
    // Three threads each call one setter 200 times while the exchange hangs: user names alternate,
    // the key detail changes each time, and the address cycles.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0)
                    c->SetZarvUser(i % 2 ? "bob" : "alice", "corp");
                else if (t == 1)
                    c->OnLocationKeyChanged(Key(200, "zarv.example", std::to_string(i)));
                else
                    c->OnInternalIpChanged({"10.0.0." + std::to_string(i % 250)});
            }
        });
    for (auto& t : threads)
        t.join(); // would hang if any of them waited for the exchange
    c->Stop();   // aborts the hanging exchange and joins
    // The hanging attempt ended with an empty reply, so no account id was ever stored.
    EXPECT_TRUE(c->AccountId().empty());
}
