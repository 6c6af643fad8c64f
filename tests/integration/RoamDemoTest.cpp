// The demo's roaming story as a test: the installed agent roams office, home, cafe, offline and
// home again, a user logs on and off, and the agent is stopped and removed. The driver checks
// every step itself (log lines, resolv.conf, who answered) and exits non-zero on the first
// expectation that fails; this test runs it in namespaces of its own and reads its verdict.
#include "support/RunLimited.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
const fs::path kBuild = ZARV_BINARY_DIR;

TEST(RoamDemoTest, TheInstalledAgentRoamsAndIsStoppedAndRemoved)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: network and mount namespaces, links, port 53";
    zarv::test::TempDir dir;
    const auto r = zarv::test::RunLimited(
        {"unshare", "--net", "--mount", "sh", "-c", "mount --make-rprivate / && exec \"$0\" \"$@\"",
         (kBuild / "zarv-roam-demo").string(), "--dir", dir.path().string()},
        420000);
    if (!r.Succeeded())
        zarv::test::RunLimited({(kBuild / "zarv-scene").string(), "--clean", dir.path().string()}, 60000);
    EXPECT_TRUE(r.Succeeded()) << r.problem << " exit " << r.exitCode << "\n" << r.output << r.errorOutput;
    for (const char* step : {"======== Office", "Intranet detected. IP: 10.11.0.100", "======== Home",
                             "Location Key: K-HOME Status Code: 200", "======== Cafe", "Internet disconnected.",
                             "======== Stop the agent", "OsnZarv removed.", "======== Done"})
        EXPECT_NE(r.output.find(step), std::string::npos) << step << "\n" << r.output;
}

} // namespace
