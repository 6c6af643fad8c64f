// The resolver control against the real resolver, run as the service "unbound" of the stand-in
// service database inside a network namespace of the test's own.
#include "platform/Facilities.h"
#include "platform/ResolverService.h"
#include "platform/TextConv.h"
#include "service/host/ServiceCtrl.h"
#include "service/redirect/EventHandlerUnbound.h"
#include "service/redirect/UnboundOperator.h"
#include "service/redirect/UnboundText.h"

#include "support/DnsQueryClient.h"
#include "testbed/ZarvCloud.h"
#include "support/FakeProcessLauncher.h"
#include "support/LogRecorder.h"
#include "support/ResolverSandbox.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>

using namespace zarv::platform;
using namespace zarv::test;
using zarv::text::WideToUtf8;

namespace {

// SetUp skips when ResolverSandbox::Unavailable gives a reason. Otherwise it builds the sandbox,
// takes facilities of its machine root, and starts the service named unbound through CServiceCtrl,
// asserting that it is running. The tests then drive CUnboundOperator and CEventHandlerUnbound
// against that live resolver and read its forward zones back with ListForwards. TearDown releases
// the controller before the sandbox.
class UnboundResolverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = ResolverSandbox::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        sandbox = std::make_unique<ResolverSandbox>();
        ASSERT_EQ(sandbox->Error(), "");
        machine = MakeMachineFacilities(); // of the sandbox's machine root
        ctrl = std::make_shared<CServiceCtrl>(L"unbound", machine);
        ASSERT_TRUE(ctrl->Start());
        ASSERT_EQ(ctrl->QueryState(), kServiceRunning);
    }
    void TearDown() override
    {
        ctrl.reset();
        sandbox.reset();
    }

    // ListForwards returns wide text. Converting it to UTF-8 lets the tests search it with
    // std::string::find.
    std::string Listing(CUnboundOperator& op) { return WideToUtf8(op.ListForwards()); }

    // As a member, the recorder captures log lines from SetUp through the whole test.
    LogRecorder log;
    std::unique_ptr<ResolverSandbox> sandbox;
    Facilities machine;
    std::shared_ptr<CServiceCtrl> ctrl;
};

TEST_F(UnboundResolverTest, AddsListsAndRemovesForwardZones)
{
    CUnboundOperator op(machine);
    ASSERT_NE(op.ServiceCtrl(), nullptr);
    // One zone may take several servers separated by spaces. A server may carry a port after "@",
    // as the next call does.
    op.ForwardAdd("corp.example", "10.1.0.53 10.1.0.54");
    op.ForwardAdd("zarv.example", "127.0.0.1@5353");
    const std::string listing = Listing(op);
    EXPECT_NE(listing.find("corp.example. IN forward"), std::string::npos) << listing;
    EXPECT_NE(listing.find("10.1.0.53"), std::string::npos) << listing;
    EXPECT_NE(listing.find("10.1.0.54"), std::string::npos) << listing;
    EXPECT_NE(listing.find("zarv.example. IN forward 127.0.0.1"), std::string::npos) << listing;

    op.RemoveAllForwards();
    // After RemoveAllForwards the listing is empty, and each removed zone is logged with its
    // trailing dot.
    EXPECT_EQ(Listing(op), "");
    EXPECT_TRUE(log.Contains(zarv::log::info, "remove forward zone: corp.example."));
}

TEST_F(UnboundResolverTest, ResolverAddressesAreWhatTheResolverListensOn)
{
    const auto paths = DefaultResolverPaths();
    ProcessOptions options;
    options.capture = true;
    // The tool's output is captured, and the run is bounded at 30 s.
    options.timeLimit = std::chrono::milliseconds(30000);
    const auto direct = machine.launcher->Run(
        zarv::unbound::InterfacesCommand(paths.tool.string(), paths.conf.string()), options);
    ASSERT_EQ(direct.exitCode, 0) << direct.output;
    // The sandboxed resolver listens only on 127.0.0.3. The handler must report exactly that one
    // address.
    EXPECT_EQ(direct.output, "127.0.0.3\n");

    EXPECT_EQ(CEventHandlerUnbound(nullptr, machine).GetResolverAddresses(), std::vector<std::string>{"127.0.0.3"});
}

TEST_F(UnboundResolverTest, DynamicZonesFollowTheExternalAddress)
{
    auto settings = std::make_shared<CSettings>(L"/nonexistent/config.ini");
    CSettings::Tree tree;
    // Tree paths use '|' as the separator to split section from key.
    tree.put(CSettings::Tree::path_type("UnboundInfoSection|DNSResolver", '|'), "127.0.0.9");
    tree.put(CSettings::Tree::path_type("UnboundInfoSection|DynamicForwardZones", '|'),
             "corp.example@10\\.1\\..*-10.1.0.53,10.1.0.54");
    settings->SetTree(tree);
    const auto params = [] {
        auto p = std::make_shared<NetworkParams>();
        p->dnsServers = {"127.0.0.54"};
        return p;
    };
    CEventHandlerUnbound handler(settings, machine, params);
    auto& op = *handler.Operator();

    handler.ConfigureForwards("10.1.2.3");
    std::string listing = Listing(op);
    EXPECT_NE(listing.find("corp.example. IN forward"), std::string::npos) << listing;
    // The root zone "." goes to the configured DNSResolver, 127.0.0.9.
    EXPECT_NE(listing.find(". IN forward 127.0.0.9"), std::string::npos) << listing;
    EXPECT_NE(listing.find("in-addr.arpa. IN forward 127.0.0.54"), std::string::npos) << listing;
    EXPECT_TRUE(log.ContainsPrefix("Forward information: "));

    op.RemoveAllForwards();
    handler.ConfigureForwards("10.2.0.1");
    listing = Listing(op);
    EXPECT_EQ(listing.find("corp.example"), std::string::npos) << listing;
    EXPECT_NE(listing.find("ip6.arpa. IN forward 127.0.0.54"), std::string::npos) << listing;
}

TEST_F(UnboundResolverTest, QueriesAreAnsweredThroughAForwardZone)
{
    zarv::testbed::CZarvCloud responder(zarv::testbed::ZarvResolverScenario("127.0.0.1", 5353, {"zarv.example"}, "192.0.2.7"));
    ASSERT_NO_THROW(responder.Start());
    CUnboundOperator op(machine);
    op.ForwardAdd("zarv.example", "127.0.0.1@5353");
    EXPECT_EQ(QueryA("127.0.0.3", 53, "host.zarv.example", 5000), "192.0.2.7");
    EXPECT_GE(responder.Exchanges(zarv::testbed::ZarvExchange::Dns), 1u);
}

TEST_F(UnboundResolverTest, StoppedResolverRunsNoToolOperation)
{
    // The fake launcher records every call. An empty call list at the end shows that no tool ran
    // while the resolver was stopped.
    auto launcher = std::make_shared<FakeProcessLauncher>();
    const auto paths = DefaultResolverPaths();
    auto op = std::make_shared<CUnboundOperator>(ctrl, CUnboundOperator::Tool{paths.tool.string(), paths.conf.string()},
                                                 launcher);
    ASSERT_TRUE(op->StopResolver());
    EXPECT_EQ(ctrl->QueryState(), kServiceStopped);
    // Stopping an already stopped resolver still reports success.
    EXPECT_TRUE(op->StopResolver()); // already stopped

    op->ForwardAdd("a.example", "127.0.0.1");
    op->ForwardRemove("a.example");
    EXPECT_EQ(op->ListForwards(), L"");
    op->RemoveAllForwards();
    std::vector<std::string> list;
    EXPECT_FALSE(op->GetInterfaces(list));
    // A handler with no facilities and no settings reports no addresses when its operator's
    // resolver is stopped.
    EXPECT_TRUE(CEventHandlerUnbound(op, nullptr, {}).GetResolverAddresses().empty());
    EXPECT_TRUE(launcher->calls.empty());

    // And it comes back.
    EXPECT_TRUE(ctrl->Start());
    EXPECT_EQ(CEventHandlerUnbound(nullptr, machine).GetResolverAddresses(), std::vector<std::string>{"127.0.0.3"});
}

} // namespace
