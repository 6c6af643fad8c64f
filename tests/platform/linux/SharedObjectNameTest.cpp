#include "platform/NamedSharedMemory.h"
#include "service/redirect/IdentityChannel.h"

#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The object names an outside reader opens, written out: the identity channel's names with
// backslashes as dots, and below a scratch root the prefix of the root's 64-bit FNV-1a hash.
TEST(SharedObjectNameTest, ProductNamesMapToTheDocumentedObjects)
{
    zarv::test::RootEnvGuard env;
    struct Case {
        const char* root; // nullptr: unset
        std::string name;
        std::string object;
    };
    const Case cases[] = {
        {nullptr, CIdentityChannel::kMemoryName, "/Global.OsnZarvSharedMemory"},
        {"/", CIdentityChannel::kEventName, "/Global.OsnZarvSharedMemoryEvent"},
        {"", "a/b\\c", "/a.b.c"},
        {"/tmp/zarv-demo", CIdentityChannel::kMemoryName, "/zarv-d9fe91d35aef59ef-Global.OsnZarvSharedMemory"},
        {"/srv/zarv root", CIdentityChannel::kEventName, "/zarv-5ac2cbee0169e223-Global.OsnZarvSharedMemoryEvent"},
    };
    for (const auto& c : cases) {
        if (c.root)
            ::setenv("OSN_ZARV_ROOT", c.root, 1);
        else
            ::unsetenv("OSN_ZARV_ROOT");
        EXPECT_EQ(zarv::platform::SharedObjectName(c.name), c.object) << (c.root ? c.root : "(unset)");
    }
}

} // namespace
