/*
 * Checks that network parameters are read from resolv.conf files under a scratch machine root. It
 * covers the DNS servers and domain, the systemd-resolved upstream file taking the stub's place,
 * and failure when the configuration is missing or is not a file.
 */
#include "platform/NetworkParams.h"

#include "support/ScratchRoot.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using zarv::platform::GetNetworkParamsInfo;

namespace {

// A scratch machine root for one test; the previous root is restored afterwards.
class NetworkParamsTest : public ::testing::Test {
protected:
    void Write(const fs::path& relative, const std::string& text) { zarv::test::WriteFileText(root / relative, text); }

    zarv::test::ScratchRoot scratch;
    // Initialised from scratch, which is declared first and so already exists when this runs.
    const fs::path root = scratch.path();
};

} // namespace

TEST_F(NetworkParamsTest, ReadsTheMachineResolverConfiguration)
{
    Write("etc/resolv.conf", "domain corp.example\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n");
    const auto params = GetNetworkParamsInfo();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->dnsServers, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(params->domainName, "corp.example");
}

TEST_F(NetworkParamsTest, TheResolvedStubIsReplacedByItsUpstreamServers)
{
    Write("etc/resolv.conf", "nameserver 127.0.0.53\nsearch home.example\n");
    // Without systemd-resolved's own file the stub is all there is.
    auto params = GetNetworkParamsInfo();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->dnsServers, (std::vector<std::string>{"127.0.0.53"}));

    // Only the servers come from resolved's file; the domain still comes from the search line in
    // etc/resolv.conf.
    Write("run/systemd/resolve/resolv.conf", "nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
    params = GetNetworkParamsInfo();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->dnsServers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(params->domainName, "home.example");
}

TEST_F(NetworkParamsTest, MissingConfigurationIsAFailure)
{
    // With no files written under the scratch root, the result is null.
    EXPECT_EQ(GetNetworkParamsInfo(), nullptr);
    fs::create_directories(root / "etc" / "resolv.conf"); // a folder where the file should be
    EXPECT_EQ(GetNetworkParamsInfo(), nullptr);
}
