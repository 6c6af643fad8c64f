/*
 * Tests user lookup below a scratch machine root. A plain name, a backslash-prefixed name and a
 * name@domain form all resolve to root, with its ids, its group list and a home under the scratch
 * root. The Firefox profile list path follows from that home. An unknown name fails with a problem
 * naming it, and a prefix with an empty user part fails too.
 */
#include "platform/Users.h"

#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zarv::platform;

TEST(UsersTest, AccountsResolveToTheUserBelowTheMachineRoot)
{
    zarv::test::ScratchRoot root;
    for (const char* account : {"root", "HOST\\root", "root@corp.example"}) {
        UserAccount user;
        std::string problem;
        ASSERT_TRUE(LookUpUser(account, user, problem)) << account << ": " << problem;
        EXPECT_EQ(user.name, "root");
        EXPECT_EQ(user.uid, 0u);
        EXPECT_EQ(user.gid, 0u);
        EXPECT_NE(std::find(user.groups.begin(), user.groups.end(), 0u), user.groups.end());
        EXPECT_EQ(user.home, root.path() / "root");
        EXPECT_EQ(FirefoxProfileListPath(user), root.path() / "root" / ".mozilla" / "firefox" / "profiles.ini");
    }
    UserAccount none;
    std::string problem;
    EXPECT_FALSE(LookUpUser("no-such-user-zarv", none, problem));
    EXPECT_NE(problem.find("no-such-user-zarv"), std::string::npos);
    EXPECT_FALSE(LookUpUser("CORP\\", none, problem));
}
