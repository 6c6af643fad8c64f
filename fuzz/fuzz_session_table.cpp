// Feeds arbitrary text to the session table parser; an accepted table must keep the rules the
// format promises, and comparing it with another must not fail.
#include "platform/Sessions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zarv::platform;
    std::vector<SessionRecord> table;
    std::string problem;
    if (!ParseSessionTable(std::string(reinterpret_cast<const char*>(data), size), table, problem)) {
        if (problem.empty() || !table.empty())
            std::abort();
        return 0;
    }
    std::set<uint32_t> ids;
    int consoles = 0;
    for (const auto& s : table) {
        if (s.id == kNoSession || !ids.insert(s.id).second || s.account.empty() || s.account.size() > 256)
            std::abort();
        consoles += s.console ? 1 : 0;
    }
    if (consoles > 1 || table.size() > 1024)
        std::abort();
    const std::vector<SessionRecord> other = {{1, "alice", true, ":0"}, {2, "bob", false, ""}};
    const auto there = DiffSessions(other, table);
    const auto back = DiffSessions(table, other);
    if (!DiffSessions(table, table).empty())
        std::abort();
    (void)there;
    (void)back;
    return 0;
}
