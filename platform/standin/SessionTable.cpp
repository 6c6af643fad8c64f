/*
 * Keeps an in-memory copy of the session table file and turns changes to it into session events.
 * Refresh parses the file, then under lock_ swaps in the new list and returns DiffSessions of old
 * against new. The constructor calls Refresh once to seed the list and drops its events. Start
 * creates a directory-change reader on the table's folder and a thread running Watch, which
 * refreshes on relevant changes until Stop sets stopping_ and wakes the reader. Queries copy from
 * sessions_ under lock_, so each one sees one whole table.
 */
#include "platform/standin/SessionTable.h"

#include "platform/DirectoryChanges.h"
#include "platform/Log.h"
#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/linux/SmallFile.h"

#include <cerrno>
#include <sys/utsname.h>
#include <system_error>

namespace zarv::platform::standin {

namespace fs = std::filesystem;
namespace dc = zarv::platform::dirchange;
using zarv::text::Utf8ToWide;

namespace {
// Far more than any table of 1024 sessions needs.
constexpr std::size_t kTableLimit = 256 * 1024;
} // namespace

fs::path DefaultSessionTablePath()
{
    return PlatformStateDir() / "sessions";
}

CSessionTable::CSessionTable(fs::path table, std::string nodeName)
    : table_(std::move(table)), nodeName_(std::move(nodeName))
{
    Refresh();
}

CSessionTable::~CSessionTable()
{
    Stop();
}

std::vector<SessionEvent> CSessionTable::Refresh()
{
    std::string text;
    std::vector<SessionRecord> fresh;
    // The limit passed is one byte above kTableLimit, which lets the size check below tell an
    // oversized file apart from one exactly at the limit.
    if (!linuxos::ReadSmallFile(table_, text, kTableLimit + 1)) {
        // A missing file falls through with `fresh` empty, so every known session is diffed away.
        // Any other read error keeps the previous table and yields no events.
        if (errno != ENOENT) {
            ZLOG(warning) << table_.string() << ": cannot read the session table: " << std::generic_category().message(errno);
            return {};
        }
    } else if (text.size() > kTableLimit) {
        ZLOG(warning) << table_.string() << ": session table larger than " << kTableLimit << " bytes, ignored";
        return {};
    } else {
        std::string problem;
        if (!ParseSessionTable(text, fresh, problem)) {
            ZLOG(warning) << table_.string() << ": malformed session table ignored: " << problem;
            return {};
        }
    }
    // Reading and parsing happen outside the lock. Only the diff and swap are under it, so queries
    // never observe a half-updated list.
    std::lock_guard<std::mutex> hold(lock_); // sessions_
    std::vector<SessionEvent> events = DiffSessions(sessions_, fresh);
    sessions_ = std::move(fresh);
    return events;
}

bool CSessionTable::Find(uint32_t session, SessionRecord& out)
{
    std::lock_guard<std::mutex> hold(lock_); // sessions_
    for (const auto& s : sessions_) {
        if (s.id == session) {
            out = s;
            return true;
        }
    }
    return false;
}

uint32_t CSessionTable::ConsoleSessionId()
{
    std::lock_guard<std::mutex> hold(lock_); // sessions_
    for (const auto& s : sessions_)
        if (s.console)
            return s.id;
    return kNoSession;
}

std::vector<SessionRecord> CSessionTable::List()
{
    std::lock_guard<std::mutex> hold(lock_); // sessions_
    return sessions_;
}

std::wstring CSessionTable::SessionUserName(uint32_t session)
{
    SessionRecord s;
    // An unknown session, and one whose account gives an empty AccountUser, both fall back to
    // SYSTEM.
    if (!Find(session, s) || AccountUser(s.account).empty())
        return L"SYSTEM"; // the service's own account
    return Utf8ToWide(AccountUser(s.account));
}

std::wstring CSessionTable::UserNameInFormat(uint32_t session, int format)
{
    SessionRecord s;
    if (!Find(session, s))
        return {};
    // An account containing '@' counts as a principal name, so only kNameUserPrincipal returns it
    // and the SAM-compatible form is empty. Otherwise, a name already holding '\' is returned as
    // is, and a bare name gets the host name prefixed: "alice" on node "host1.lan" becomes
    // "host1\alice".
    const bool principal = s.account.find('@') != std::string::npos;
    if (format == kNameUserPrincipal)
        return principal ? Utf8ToWide(s.account) : std::wstring();
    if (format != kNameSamCompatible || principal)
        return {};
    if (s.account.find('\\') != std::string::npos)
        return Utf8ToWide(s.account);
    return ComputerName(kComputerNameDnsHostname) + L"\\" + Utf8ToWide(s.account);
}

std::string CSessionTable::NodeName() const
{
    if (!nodeName_.empty())
        return nodeName_;
    struct utsname u;
    // If uname fails, the node name is empty, and so are both computer-name forms.
    return ::uname(&u) == 0 ? std::string(u.nodename) : std::string();
}

std::wstring CSessionTable::ComputerName(int format)
{
    const std::string node = NodeName();
    const std::size_t dot = node.find('.');
    // The node name splits at its first dot: "host1.lan" gives host "host1" and domain "lan".
    // Without a dot, the whole name is the host and the domain is empty.
    if (format == kComputerNameDnsHostname)
        return Utf8ToWide(node.substr(0, dot));
    if (format == kComputerNameDnsDomain)
        return dot == std::string::npos ? std::wstring() : Utf8ToWide(node.substr(dot + 1));
    return {};
}

bool CSessionTable::Start(EventHandler handler)
{
    std::lock_guard<std::mutex> hold(startLock_); // reader_, thread_
    // A second Start while the watch thread runs succeeds without replacing the handler.
    if (thread_.joinable())
        return true;
    std::error_code ec;
    // The folder is created first so it can be watched before any table exists. On any later
    // failure reader_ is reset and no thread is started, so a later Start can try again.
    fs::create_directories(table_.parent_path(), ec);
    int id = -1;
    try {
        reader_ = std::make_unique<CDirectoryChangeReader>();
        if (reader_->Add(table_.parent_path(), id) != 0) {
            ZLOG(warning) << table_.parent_path().string() << ": cannot watch the session table";
            reader_.reset();
            return false;
        }
        // stopping_ is cleared before the thread starts, so a Start after a Stop runs the loop
        // again.
        stopping_ = false;
        thread_ = std::thread([this, handler = std::move(handler)] { Watch(handler); });
    } catch (const std::system_error& e) {
        ZLOG(warning) << "cannot watch the session table: " << e.what();
        reader_.reset();
        return false;
    }
    return true;
}

void CSessionTable::Stop()
{
    std::lock_guard<std::mutex> hold(startLock_); // reader_, thread_
    if (!thread_.joinable())
        return;
    // stopping_ is set before Wake, so the woken loop sees it and leaves.
    stopping_ = true;
    reader_->Wake();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // called from the handler: the loop ends after it returns
    else
        thread_.join();
}

void CSessionTable::Watch(EventHandler handler)
{
    const std::string name = table_.filename().string();
    // What changed since the table was first read is delivered first.
    for (const SessionEvent& e : Refresh())
        handler(e);
    std::vector<DirectoryChange> changes;
    while (!stopping_) {
        changes.clear();
        // Wait returns on a change, on Wake, or after one second, so stopping_ is checked at least
        // once a second. A failed wait ends the watch, and the thread stays joinable for Stop.
        if (!reader_->Wait(std::chrono::milliseconds(1000), changes)) {
            ZLOG(warning) << "session table watch failed: " << std::generic_category().message(errno);
            return;
        }
        // Only events naming the table file count, plus overflow and folder-back notices, which
        // may hide a change and so force a re-read.
        bool changed = false;
        for (const DirectoryChange& c : changes) {
            // A creation is left to the close that follows it: until then the file is half written.
            if ((c.name == name && (c.action == dc::kModified || c.action == dc::kNewName || c.action == dc::kRemoved ||
                                    c.action == dc::kOldName)) ||
                c.action == dc::kOverflow || c.action == dc::kFolderBack)
                changed = true;
        }
        if (!changed)
            continue;
        for (const SessionEvent& e : Refresh()) {
            // Checking stopping_ between events lets a Stop called from the handler suppress the
            // rest of that batch.
            if (stopping_)
                return;
            handler(e);
        }
    }
}

} // namespace zarv::platform::standin
