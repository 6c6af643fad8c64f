/*
 * Tests CServiceProcess::CreateInSession over a table of cases. When session 1's user resolves,
 * the program starts as that user with the session's display and its pid comes back from the
 * launcher. An account that does not resolve, an unknown session, or a launcher that refuses all
 * return 0, keep no process and log a warning with a known prefix.
 */
#include "service/tray_link/ServiceProcess.h"

#include "support/LogRecorder.h"
#include "support/TrayLinkFakes.h"

#include <gtest/gtest.h>

using namespace zarv::test;

TEST(ServiceProcessTest, StartsAsTheSessionsUserWithItsDisplayOrNotAtAll)
{
    auto launcher = std::make_shared<FakeSessionLauncher>();
    // Session 1's domain-style account is expected to resolve to the local account nobody, as the
    // started case checks.
    auto sessions = std::make_shared<FakeSessions>(std::vector<zarv::platform::SessionRecord>{
        {1, "CORP\\nobody", true, ":0"}, {2, "no-such-user-here", false, ":1"}});
    struct Case {
        uint32_t session;
        bool launcherFails;
        bool started;
        const char* logPrefix; // of the warning when it is not
    };
    // The case with an unresolvable account checks only a prefix, because the text after it comes
    // from the user lookup.
    const Case cases[] = {
        {1, false, true, ""},
        {2, false, false, "No user to run /opt/tray in session 2: "},
        {3, false, false, "No user to run /opt/tray in session 3: no such session"},
        {1, true, false, "Cannot run /opt/tray in session 1: refused by the test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        // The launcher is shared by all cases, so its recorded starts are cleared before each one.
        launcher->starts.clear();
        launcher->fail = c.launcherFails;
        LogRecorder log;
        CServiceProcess process(launcher, sessions, L"/opt/tray", {"-pipe", "\\\\.\\pipe\\OSNZARVPipe1"});
        const uint32_t pid = process.CreateInSession(c.session, false, true);
        EXPECT_EQ(pid != 0, c.started);
        EXPECT_EQ(process.Process() != nullptr, c.started);
        if (!c.started) {
            EXPECT_TRUE(log.ContainsPrefix(c.logPrefix));
            continue;
        }
        const auto starts = launcher->Starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].argv, (std::vector<std::string>{"/opt/tray", "-pipe", "\\\\.\\pipe\\OSNZARVPipe1"}));
        EXPECT_EQ(starts[0].options.user.name, "nobody");
        EXPECT_EQ(starts[0].options.display, ":0");
        EXPECT_EQ(starts[0].options.session, 1u);
        EXPECT_EQ(pid, starts[0].process->pid);
    }
}
