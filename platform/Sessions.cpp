/*
 * Turns the text session table into SessionRecords sorted by id, checking every line and rejecting
 * the whole table at the first broken rule, in which case `out` is left untouched. DiffSessions
 * turns two such tables into session-change events. AccountUser strips the domain from an account
 * so the user can be looked up.
 */
#include "platform/Sessions.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace zarv::platform {

namespace {

// Limits ParseSessionTable enforces: table rows, account bytes and display bytes.
constexpr std::size_t kMaxSessions = 1024;
constexpr std::size_t kMaxAccount = 256;
constexpr std::size_t kMaxDisplay = 64;

// Rejects only C0 controls and DEL, so bytes 0x80 and above (UTF-8 names) pass.
bool Printable(const std::string& s)
{
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Splits on runs of spaces and tabs, so no field is ever empty: " 1\t a " gives "1" and "a".
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

} // namespace

bool ParseSessionTable(const std::string& text, std::vector<SessionRecord>& out, std::string& problem)
{
    if (text.empty() || text.back() != '\n') {
        problem = text.empty() ? "empty (a write in progress)" : "last line without a newline (a write in progress)";
        return false;
    }
    std::vector<SessionRecord> table;
    std::set<uint32_t> ids;
    bool console = false;
    std::size_t lineNo = 0, at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNo;
        // Drops a trailing CR so that files with CRLF line ends parse the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::vector<std::string> f = Fields(line);
        // f[0][0] is always valid because Fields never yields an empty field.
        if (f.empty() || f[0][0] == '#')
            continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (f.size() != 4) {
            problem = where + "expected 4 fields";
            return false;
        }
        // At most ten digits keeps std::stoull from overflowing; the range is checked next.
        if (f[0].size() > 10 || f[0].find_first_not_of("0123456789") != std::string::npos) {
            problem = where + "bad session id";
            return false;
        }
        const unsigned long long id = std::stoull(f[0]);
        // 4294967295 is kNoSession and is refused; the set catches a repeated id.
        if (id >= kNoSession || !ids.insert(static_cast<uint32_t>(id)).second) {
            problem = where + "bad or repeated session id";
            return false;
        }
        if (f[1].size() > kMaxAccount || !Printable(f[1])) {
            problem = where + "bad account";
            return false;
        }
        if (f[2] != "console" && f[2] != "-") {
            problem = where + "console mark must be \"console\" or \"-\"";
            return false;
        }
        // std::exchange returns the old flag, so the first console mark passes and a second one
        // fails.
        if (f[2] == "console" && std::exchange(console, true)) {
            problem = where + "second console session";
            return false;
        }
        if (f[3].size() > kMaxDisplay || !Printable(f[3])) {
            problem = where + "bad display";
            return false;
        }
        // Checked before the push, so the 1024th session is accepted and the 1025th rejected;
        // comment lines do not count.
        if (table.size() == kMaxSessions) {
            problem = "more than " + std::to_string(kMaxSessions) + " sessions";
            return false;
        }
        table.push_back({static_cast<uint32_t>(id), f[1], f[2] == "console", f[3] == "-" ? std::string() : f[3]});
    }
    // Sorting makes the result independent of line order in the file.
    std::sort(table.begin(), table.end(), [](const SessionRecord& a, const SessionRecord& b) { return a.id < b.id; });
    out = std::move(table);
    return true;
}

std::vector<SessionEvent> DiffSessions(const std::vector<SessionRecord>& before, const std::vector<SessionRecord>& after)
{
    // Ordered maps give the by-id order within each event kind; the pointers point into `before`
    // and `after`, used only during this call.
    std::map<uint32_t, const SessionRecord*> was, is;
    for (const auto& s : before)
        was[s.id] = &s;
    for (const auto& s : after)
        is[s.id] = &s;
    // Only a change of account counts as a new session; a changed display or console mark alone
    // causes no logoff or logon.
    auto same = [](const SessionRecord* a, const SessionRecord* b) { return a && b && a->account == b->account; };
    std::vector<SessionEvent> events;
    // Example: before {1 alice console}, after {1 bob console} gives logoff 1 and then logon 1,
    // with no console events, since the mark stayed on session 1.
    for (const auto& [id, s] : was)
        if (!same(s, is.count(id) ? is[id] : nullptr))
            events.push_back({sessionevent::kSessionLogoff, id});
    // A session that vanished with the console mark yields both its logoff and a console
    // disconnect.
    for (const auto& [id, s] : was)
        if (s->console && !(is.count(id) && is[id]->console))
            events.push_back({sessionevent::kConsoleDisconnect, id});
    for (const auto& [id, s] : is)
        if (s->console && !(was.count(id) && was[id]->console))
            events.push_back({sessionevent::kConsoleConnect, id});
    for (const auto& [id, s] : is)
        if (!same(was.count(id) ? was[id] : nullptr, s))
            events.push_back({sessionevent::kSessionLogon, id});
    return events;
}

// '@' is checked first: "CORP\bob@x" gives "CORP\bob". Otherwise the text after the last backslash
// is used.
std::string AccountUser(const std::string& account)
{
    const std::size_t at = account.find('@');
    if (at != std::string::npos)
        return account.substr(0, at);
    const std::size_t slash = account.rfind('\\');
    return slash == std::string::npos ? account : account.substr(slash + 1);
}

} // namespace zarv::platform
