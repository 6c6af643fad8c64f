/*
 * Checks how machine-wide folders are built from the OSN_ZARV_ROOT environment variable, that the
 * module path names the running test binary, and that version information can be read.
 */
#include "platform/Machine.h"

#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Restores OSN_ZARV_ROOT after the test.
class MachineTest : public ::testing::Test {
private:
    // Held only for its lifetime: it is built before each test and destroyed after it, so each
    // test can set the variable freely.
    zarv::test::RootEnvGuard env_;
};

TEST_F(MachineTest, FoldersLiveBelowTheMachineRoot)
{
    setenv("OSN_ZARV_ROOT", "/tmp/scratch root", 1);
    EXPECT_EQ(zarv::platform::CommonAppDataDir(), L"/tmp/scratch root/var/lib");
    EXPECT_EQ(zarv::platform::ProductDir(), L"/tmp/scratch root/var/lib/Ostrel Cloud Zarv");
    EXPECT_EQ(zarv::platform::PlatformStateDir(), std::filesystem::path("/tmp/scratch root/var/lib/zarv-platform"));

    unsetenv("OSN_ZARV_ROOT");
    EXPECT_EQ(zarv::platform::ProductDir(), L"/var/lib/Ostrel Cloud Zarv");
    // An empty value is not a relative path: the machine root becomes the root directory itself.
    setenv("OSN_ZARV_ROOT", "", 1);
    EXPECT_EQ(zarv::platform::MachineRoot(), std::filesystem::path("/"));

    // Paths are UTF-8 on disk whatever the process locale is.
    setenv("OSN_ZARV_ROOT", "/tmp/r\xc3\xb6ot \xe2\x82\xac", 1);
    // The variable holds UTF-8 bytes, and the wide results must carry the matching code points
    // rather than the bytes widened one by one.
    EXPECT_EQ(zarv::platform::CommonAppDataDir(), L"/tmp/r\u00f6ot \u20ac/var/lib");
    EXPECT_EQ(zarv::platform::ProductDir(), L"/tmp/r\u00f6ot \u20ac/var/lib/Ostrel Cloud Zarv");
}

TEST_F(MachineTest, ModulePathIsTheRunningExecutable)
{
    const std::filesystem::path module(zarv::platform::ModulePath());
    // This depends on the test binary's file name, so renaming the test target breaks this check.
    EXPECT_EQ(module.filename(), "zarv_unit_tests");
    EXPECT_TRUE(std::filesystem::exists(module));
    EXPECT_EQ(zarv::platform::ModuleDir(), module.parent_path().wstring());
}

TEST_F(MachineTest, VersionInformation)
{
    zarv::platform::VersionInfo v;
    ASSERT_TRUE(zarv::platform::GetVersionInfo(v));
    EXPECT_EQ(v.productName, L"Ostrel Cloud Zarv");
    // The expected strings are fixed here, so they have to change along with the product version.
    EXPECT_EQ(v.productVersion, L"1.6.19");
    EXPECT_EQ(v.fileVersion, L"1.6.19");
}

} // namespace
