#include "platform/standin/ServiceRecords.h"

#include "platform/TextConv.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace zarv::platform::standin {

namespace {

// Succeeds only when from_chars consumes the whole string and the value fits T: "12" parses, "12x"
// stops at 'x' and fails, and a value beyond T's range gives errc::result_out_of_range.
template <typename T>
bool ParseNumber(const std::string& s, T& out)
{
    if (s.empty())
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Splits on any run of whitespace, so leading, trailing and repeated spaces or newlines produce no
// empty words; "  1  2\n" gives {"1", "2"}.
std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

} // namespace

// Writes one key=value per line in a fixed order, storing wide strings as UTF-8. The description
// line is left out when empty, and each argv entry gets its own arg line, so ParseServiceConfig
// rebuilds argv in the same order.
std::string FormatServiceConfig(const ServiceConfig& config)
{
    std::ostringstream out;
    out << "name=" << text::WideToUtf8(config.name) << "\n";
    out << "display=" << text::WideToUtf8(config.displayName) << "\n";
    out << "readiness=" << config.readiness << "\n";
    out << "wait_start=" << config.startWaitHint << "\n";
    out << "wait_stop=" << config.stopWaitHint << "\n";
    out << "type=" << config.serviceType << "\n";
    out << "start=" << config.startType << "\n";
    if (!config.description.empty())
        out << "description=" << text::WideToUtf8(config.description) << "\n";
    for (const auto& arg : config.argv)
        out << "arg=" << arg << "\n";
    return out.str();
}

// Parses into a local copy and assigns to `config` only at the end, so a failed parse leaves the
// caller's config untouched. Blank lines are skipped, and a line without '=' fails the whole
// parse. Only the first '=' splits, so "arg=a=b" yields the argument "a=b". A repeated key
// overwrites the earlier value, except arg, which appends.
bool ParseServiceConfig(const std::string& text, ServiceConfig& config)
{
    ServiceConfig result;
    bool haveName = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "name") {
            result.name = text::Utf8ToWide(value);
            // An empty name value clears haveName, so a later empty name line undoes an earlier
            // valid one.
            haveName = !value.empty();
        } else if (key == "display") {
            result.displayName = text::Utf8ToWide(value);
        } else if (key == "readiness") {
            result.readiness = value;
        } else if (key == "wait_start") {
            if (!ParseNumber(value, result.startWaitHint))
                return false;
        } else if (key == "wait_stop") {
            if (!ParseNumber(value, result.stopWaitHint))
                return false;
        } else if (key == "type") {
            if (!ParseNumber(value, result.serviceType))
                return false;
        } else if (key == "start") {
            if (!ParseNumber(value, result.startType))
                return false;
        } else if (key == "description") {
            result.description = text::Utf8ToWide(value);
        } else if (key == "arg") {
            result.argv.push_back(value);
        }
        // Unknown keys are left for newer writers.
    }
    // A registration needs a non-empty name and at least one arg line; every other key keeps its
    // default when absent.
    if (!haveName || result.argv.empty())
        return false;
    config = std::move(result);
    return true;
}

// The supervisor fields are written only when a supervisor pid is set, giving the two-word or
// four-word form ParseProcessRecord accepts. For example, {42, 900, 0, 0} becomes "42 900\n".
std::string FormatProcessRecord(const ProcessRecord& record)
{
    std::string text = std::to_string(record.pid) + " " + std::to_string(record.startTime);
    if (record.supervisorPid != 0)
        text += " " + std::to_string(record.supervisorPid) + " " + std::to_string(record.supervisorStartTime);
    return text + "\n";
}

std::optional<ProcessRecord> ParseProcessRecord(const std::string& text)
{
    const auto w = Words(text);
    ProcessRecord r;
    // Exactly two or four words are accepted, and a pid of 0 is refused; a three-word text such as
    // "42 900 7" fails.
    if ((w.size() != 2 && w.size() != 4) || !ParseNumber(w[0], r.pid) || !ParseNumber(w[1], r.startTime) || r.pid == 0)
        return std::nullopt;
    if (w.size() == 4 && (!ParseNumber(w[2], r.supervisorPid) || !ParseNumber(w[3], r.supervisorStartTime)))
        return std::nullopt;
    return r;
}

// Needs exactly three words: a pid, a kind word that must be "exited" or "signaled", and an int
// value. For example, "42 exited 3" gives pid 42, signaled false and value 3.
std::optional<ExitRecord> ParseExitRecord(const std::string& text)
{
    const auto w = Words(text);
    ExitRecord r;
    if (w.size() != 3 || !ParseNumber(w[0], r.pid) || !ParseNumber(w[2], r.value))
        return std::nullopt;
    if (w[1] == "signaled")
        r.signaled = true;
    else if (w[1] != "exited")
        return std::nullopt;
    return r;
}

// Fields are written in the order ParseStatusRecord reads them, and the final newline is what
// marks the record as complete. processId is not written; the parser restores it from the pid.
std::string FormatStatusRecord(const StatusRecord& record)
{
    const ServiceStatus& s = record.status;
    std::ostringstream out;
    out << record.pid << ' ' << record.startTime << ' ' << s.serviceType << ' ' << s.currentState << ' '
        << s.controlsAccepted << ' ' << s.win32ExitCode << ' ' << s.serviceSpecificExitCode << ' ' << s.checkPoint
        << ' ' << s.waitHint << '\n';
    return out.str();
}

std::optional<StatusRecord> ParseStatusRecord(const std::string& text)
{
    // Written in one piece and renamed into place, so anything but one whole line is not ours.
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1)
        return std::nullopt;
    const auto w = Words(text);
    StatusRecord r;
    ServiceStatus& s = r.status;
    // The nine words map in order onto the pid, the start time and seven ServiceStatus fields. A
    // pid of 0 fails, like any word that is not a whole number of its field's type.
    if (w.size() != 9 || !ParseNumber(w[0], r.pid) || r.pid == 0 || !ParseNumber(w[1], r.startTime) ||
        !ParseNumber(w[2], s.serviceType) || !ParseNumber(w[3], s.currentState) ||
        !ParseNumber(w[4], s.controlsAccepted) || !ParseNumber(w[5], s.win32ExitCode) ||
        !ParseNumber(w[6], s.serviceSpecificExitCode) || !ParseNumber(w[7], s.checkPoint) ||
        !ParseNumber(w[8], s.waitHint))
        return std::nullopt;
    if (s.currentState < kServiceStopped || s.currentState > kServiceRunning)
        return std::nullopt;
    // The status takes its processId from the record's pid, so it names the process that wrote the
    // report.
    s.processId = r.pid;
    return r;
}

bool ParseProcStat(const std::string& text, char& state, uint64_t& startTime)
{
    // The command name sits in parentheses and may itself hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    // Taking the words after the last ')' skips the pid and the command name whatever the name
    // holds. For example, "7 (a) b) S ..." splits after "b)", so w[0] is the state "S".
    const auto w = Words(text.substr(close + 1));
    // Fields after the name start with the state (field 3); the start time is field 22.
    if (w.size() < 20 || w[0].size() != 1)
        return false;
    state = w[0][0];
    // w[0] is field 3, so field 22 is w[19]; the check for at least 20 words guarantees that it
    // exists.
    return ParseNumber(w[19], startTime);
}

ServiceStatus DeriveServiceStatus(const ProcessFacts& facts, const ServiceConfig& config)
{
    const bool reportedReadiness = config.readiness == "reported";
    ServiceStatus s;
    s.serviceType = config.serviceType;
    // A live process is never reported as stopped. Its state comes from the stop marker first,
    // then from readiness.
    if (facts.process && facts.alive) {
        s.processId = facts.process->pid;
        // The process's own report counts only with readiness "reported"; otherwise facts.reported
        // is ignored even when present.
        const ServiceStatus* own = reportedReadiness && facts.reported ? &*facts.reported : nullptr;
        if (facts.stopRequested) {
            s.currentState = kServiceStopPending;
            s.waitHint = config.stopWaitHint;
            // During a stop, the process's check point and wait hint are used only if it also
            // reports stop pending. This lets a service stretch its stop with progress reports.
            if (own && own->currentState == kServiceStopPending) {
                s.checkPoint = own->checkPoint;
                s.waitHint = own->waitHint;
            }
        } else if (reportedReadiness) {
            // Nothing reported yet: start pending, and controlsAccepted is not set here.
            if (!own) {
                s.currentState = kServiceStartPending;
                s.waitHint = config.startWaitHint;
            } else if (own->currentState == kServiceStopped) {
                // It said so, but it is stopped only once its process has ended.
                s.currentState = kServiceStopPending;
                s.waitHint = config.stopWaitHint;
            } else {
                s.currentState = own->currentState;
                s.controlsAccepted = own->controlsAccepted;
                s.checkPoint = own->checkPoint;
                s.waitHint = own->waitHint;
            }
        } else if (facts.ready) {
            s.currentState = kServiceRunning;
            s.controlsAccepted = kServiceAcceptStop;
        } else {
            s.currentState = kServiceStartPending;
            s.controlsAccepted = kServiceAcceptStop;
            s.waitHint = config.startWaitHint;
        }
        return s;
    }
    // From here the process has ended, or no start was recorded; the state is stopped, and only
    // the exit codes remain to decide.
    s.currentState = kServiceStopped;
    if (!facts.process)
        return s;
    const bool cleanExit = facts.exit && !facts.exit->signaled && facts.exit->value == 0;
    // After a requested stop there is no error code unless the service reports readiness and did
    // not exit cleanly. A plain service killed by a signal after the stop shows no error, while a
    // "reported" one ends with kErrorProcessAborted.
    if (facts.stopRequested && (cleanExit || !reportedReadiness))
        return s;
    if (!facts.exit) {
        // Its supervisor vanished too: nothing tells how it ended.
        s.win32ExitCode = kErrorProcessAborted;
    } else if (facts.exit->signaled) {
        s.win32ExitCode = kErrorProcessAborted;
    } else if (facts.exit->value != 0) {
        s.win32ExitCode = kErrorServiceSpecificError;
        s.serviceSpecificExitCode = static_cast<uint32_t>(facts.exit->value);
    } else if (reportedReadiness && facts.reported && facts.reported->currentState == kServiceStopped) {
        s.win32ExitCode = facts.reported->win32ExitCode;
        s.serviceSpecificExitCode = facts.reported->serviceSpecificExitCode;
    }
    return s;
}

// Upper-case ASCII letters become lower case, and lower-case letters, digits, '.', '_' and '-' are
// kept. Any other character, including non-ASCII ones, or a name over 200 characters, gives an
// empty key. "My.Svc" becomes "my.svc", while "a b" gives an empty key. Because the key names a
// folder, "." and ".." are refused, since they would name the database folder itself or its
// parent.
std::string ServiceKey(const std::wstring& name)
{
    if (name.empty() || name.size() > 200)
        return {};
    std::string key;
    for (wchar_t c : name) {
        if (c >= L'A' && c <= L'Z')
            key += static_cast<char>(c - L'A' + 'a');
        else if ((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'.' || c == L'_' || c == L'-')
            key += static_cast<char>(c);
        else
            return {};
    }
    if (key == "." || key == "..")
        return {};
    return key;
}

} // namespace zarv::platform::standin
