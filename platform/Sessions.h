#pragma once
// Logged-on user sessions in the core's terms: session ids, the console session, each
// session's user, and the session-change events 1 console connect, 2 console disconnect,
// 5 logon and 6 logoff. Safe from any thread; events arrive on the facility's own thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarv::platform {

constexpr uint32_t kNoSession = 0xFFFFFFFF;

namespace sessionevent {
constexpr uint32_t kConsoleConnect = 1;
constexpr uint32_t kConsoleDisconnect = 2;
constexpr uint32_t kSessionLogon = 5;
constexpr uint32_t kSessionLogoff = 6;
} // namespace sessionevent

// Name formats and computer name formats the core asks for.
constexpr int kNameSamCompatible = 2;
constexpr int kNameUserPrincipal = 8;
constexpr int kComputerNameDnsHostname = 1;
constexpr int kComputerNameDnsDomain = 2;

struct SessionRecord {
    uint32_t id = kNoSession;
    std::string account; // as logged on: "user", "DOMAIN\user" or "user@domain"
    bool console = false;
    std::string display; // the session's X display (":0"), empty when it has none
    bool operator==(const SessionRecord& o) const
    {
        return id == o.id && account == o.account && console == o.console && display == o.display;
    }
};

struct SessionEvent {
    uint32_t code = 0;
    uint32_t session = kNoSession;
    bool operator==(const SessionEvent& o) const { return code == o.code && session == o.session; }
};

class ISessions {
public:
    virtual ~ISessions() = default;
    // The session attached to the console; kNoSession when none is.
    virtual uint32_t ConsoleSessionId() = 0;
    virtual std::vector<SessionRecord> List() = 0;
    // The account name of the session's user without its domain; the service's own account,
    // "SYSTEM", when the session has no user.
    virtual std::wstring SessionUserName(uint32_t session) = 0;
    // The session user's name in a name format (kNameUserPrincipal, kNameSamCompatible);
    // empty when it has no name in that format.
    virtual std::wstring UserNameInFormat(uint32_t session, int format) = 0;
    // From the kernel's host name, never a lookup (that could wait on the DNS being redirected).
    virtual std::wstring ComputerName(int format) = 0;

    using EventHandler = std::function<void(const SessionEvent&)>;
    // Starts delivering events, in the order they happened, on the facility's thread. False when
    // the changes cannot be watched.
    virtual bool Start(EventHandler handler) = 0;
    // Ends the delivery; no handler call follows. Not from within the handler.
    virtual void Stop() = 0;
};

// The pure parts, shared with tests and the fuzz target.
//
// Session table (a text file; one session a line, fields separated by spaces or tabs):
//
//   # comment
//   <id> <account> <console|-> <display|->
//   1 alice console :0
//   2 CORP\bob - :1
//   3 carol@corp.example - -
//
// id: decimal, below 4294967295, unique. account: 1 to 256 bytes, no control characters.
// At most one line is marked console. display: "-" for none, else up to 64 printable bytes.
// Blank lines and lines starting with "#" are ignored; at most 1024 sessions. Every line ends
// with a newline, so a table with no session is "\n" or a comment: an empty file, or one whose
// last line has no newline, is a write still in progress. A table that breaks any rule is
// rejected whole, so a half-written file never logs everybody off.
bool ParseSessionTable(const std::string& text, std::vector<SessionRecord>& out, std::string& problem);

// The events that take `before` to `after`: logoff (6) for every line gone, console disconnect
// (2) for every mark lost, console connect (1) for every mark gained, logon (5) for every new
// line, in this order and by session id within each. A line whose account changed is a logoff
// and a logon.
std::vector<SessionEvent> DiffSessions(const std::vector<SessionRecord>& before, const std::vector<SessionRecord>& after);

// The user part of an account: "alice" of "alice", "CORP\alice" and "alice@corp.example".
std::string AccountUser(const std::string& account);

} // namespace zarv::platform
