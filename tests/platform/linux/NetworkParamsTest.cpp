#include "platform/NetworkParams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A scratch machine root for one test; the previous root is restored afterwards.
class NetworkParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("OSN_ZARV_ROOT");
        hadRoot = old != nullptr;
        if (hadRoot)
            oldRoot = old;
        char pattern[] = "/tmp/zarv-netparams-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("OSN_ZARV_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        if (hadRoot)
            setenv("OSN_ZARV_ROOT", oldRoot.c_str(), 1);
        else
            unsetenv("OSN_ZARV_ROOT");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Write(const fs::path& relative, const std::string& text)
    {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }

    fs::path root;
    bool hadRoot = false;
    std::string oldRoot;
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

    Write("run/systemd/resolve/resolv.conf", "nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
    params = GetNetworkParamsInfo();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->dnsServers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(params->domainName, "home.example");
}

TEST_F(NetworkParamsTest, MissingConfigurationIsAFailure)
{
    EXPECT_EQ(GetNetworkParamsInfo(), nullptr);
    fs::create_directories(root / "etc" / "resolv.conf"); // a folder where the file should be
    EXPECT_EQ(GetNetworkParamsInfo(), nullptr);
}
