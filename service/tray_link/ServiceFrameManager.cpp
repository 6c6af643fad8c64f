/*
 * Keeps one entry per interactive session that ties it to a tray process, a pipe and a session
 * thread, and writes messages to trays through those pipes. Launch creates the pipe, thread and
 * process and inserts the entry before the thread runs. The thread registers its pipe once the
 * tray connects and removes the entry as it ends, each time checking that the entry is still its
 * own. StopAll asks trays to quit and blocks further launches; WaitAllEnded then waits for the
 * table to empty, forces the rest and joins every thread.
 */
#include "service/tray_link/ServiceFrameManager.h"

#include "common/ipc/MessageCodec.h"
#include "platform/Log.h"
#include "platform/TextConv.h"
#include "platform/UserFolders.h"
#include "platform/Users.h"

#include <filesystem>
#include <optional>

using namespace zarv::platform;

namespace {

// Pipe creation gives up after five attempts a second apart; this only guards against a
// thread that never gets to run.
constexpr std::chrono::milliseconds kPipeReadyBound(30000);

// The session's user, when the session has one with a passwd entry.
std::optional<UserAccount> SessionUser(ISessions* sessions, uint32_t sessionId)
{
    // A null session source, an unknown session id or a failed account lookup all give no user;
    // only the lookup failure is logged.
    if (!sessions)
        return std::nullopt;
    for (const SessionRecord& record : sessions->List()) {
        if (record.id != sessionId)
            continue;
        UserAccount user;
        std::string problem;
        if (LookUpUser(record.account, user, problem))
            return user;
        ZLOG(warning) << "Session " << sessionId << " has no user for its tray: " << problem;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// `owner` is copied for both the manager and the dispatcher that every session thread shares.
CServiceFrameManager::CServiceFrameManager(std::weak_ptr<ITrayLinkService> owner, std::shared_ptr<IProcessLauncher> processLauncher,
                                           std::shared_ptr<ISessions> table, std::wstring tray, Options opts)
    : service(owner), launcher(std::move(processLauncher)), sessionTable(std::move(table)), trayPath(std::move(tray)),
      options(opts), dispatcher(std::make_shared<CMessageServiceDispatcher>(owner))
{
}

CServiceFrameManager::CServiceFrameManager(std::weak_ptr<ITrayLinkService> owner, std::shared_ptr<IProcessLauncher> processLauncher,
                                           std::shared_ptr<ISessions> table, std::wstring tray)
    : CServiceFrameManager(std::move(owner), std::move(processLauncher), std::move(table), std::move(tray), Options())
{
}

CServiceFrameManager::~CServiceFrameManager()
{
    std::vector<CServiceFrameThreadPtr> all;
    {
        std::lock_guard<std::mutex> guard(threadsLock);
        all.swap(threads);
    }
    for (const auto& t : all)
        t->Stop();
    for (const auto& t : all)
        t->Join(); // all but the calling thread, when the last reference was a session thread's
}

void CServiceFrameManager::Launch(uint32_t sessionId, const std::wstring& logFolder)
{
    // Held to the end, so StopAll cannot set `stopping` midway through a launch and two launches
    // cannot overlap.
    std::lock_guard<std::mutex> launching(launchLock);
    CServiceFrameThreadPtr old;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        if (stopping)
            return;
        const auto it = sessions.find(sessionId);
        if (it != sessions.end()) {
            // Only a running tray keeps its session; an entry without one is replaced, its thread
            // stopped and joined first.
            if (it->second.process && it->second.process->Running())
                return;
            old = it->second.thread;
        }
    }
    // Threads that ended on their own are joined here, so the list does not grow across
    // relaunches.
    JoinFinishedThreads();
    // A tray that died (or never started) leaves its thread waiting: end it before the new one
    // takes the pipe, so that its exit cannot touch the new entry and no thread is left behind.
    if (old) {
        old->Stop();
        old->Join();
    }

    const std::optional<UserAccount> user = SessionUser(sessionTable.get(), sessionId);
    // Appending the session id gives each session its own pipe name.
    const std::string pipePath = "\\\\.\\pipe\\OSNZARVPipe" + std::to_string(sessionId);
    std::vector<std::string> arguments;
    const std::filesystem::path folder(zarv::text::WideToUtf8(logFolder));
    std::error_code ec;
    // The error_code form of is_directory does not throw; a failed check only leaves the tray
    // without a log folder.
    if (user && !folder.empty() && std::filesystem::is_directory(folder, ec)) {
        // The tray runs as the user and must not write the service's own log folder.
        const std::filesystem::path trayLog = folder / ("tray-" + std::to_string(user->uid));
        std::string problem;
        // With uid 1000 the arguments are -log <logFolder>/tray-1000 -pipe <pipe>; without a user
        // or usable folder only -pipe <pipe> is passed.
        if (PrepareUserPrivateFolder(trayLog, *user, problem))
            arguments = {"-log", trayLog.string()};
        else
            ZLOG(warning) << "The tray of session " << sessionId << " logs nothing: " << problem;
    }
    arguments.push_back("-pipe");
    arguments.push_back(pipePath);

    auto pipe = std::make_shared<CProcessPipe>(zarv::text::Utf8ToWide(pipePath));
    pipe->SetWriteLimitMs(options.writeLimitMs);
    auto process = std::make_shared<CServiceProcess>(launcher, sessionTable, trayPath, arguments);
    auto thread = std::make_shared<CServiceFrameThread>(weak_from_this(), sessionId, process, pipe, dispatcher,
                                                        user ? std::optional<uint32_t>(user->uid) : std::nullopt);
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        if (stopping)
            return;
        // The entry exists before the thread starts, with no pipe and no process, so RegisterPipe
        // and OnSessionThreadExit find it as this thread's.
        sessions[sessionId] = SessionEntry{0, nullptr, thread, nullptr};
    }
    {
        std::lock_guard<std::mutex> guard(threadsLock);
        // Every started thread is listed so the destructor, JoinFinishedThreads or JoinAllThreads
        // can join it.
        threads.push_back(thread);
    }
    thread->Start();
    // A tray started before its pipe exists would find nothing to open and quit at once.
    thread->WaitPipeReady(kPipeReadyBound);

    const uint32_t pid = process->CreateInSession(sessionId, false, true);
    ZLOG(info) << "Tray app running: " << pid;
    std::unique_lock<std::shared_mutex> guard(lock);
    const auto it = sessions.find(sessionId);
    // Pid and process are recorded only if the entry is still this thread's: when pipe creation
    // failed the thread may already have removed it, and then nothing is recorded.
    if (it != sessions.end() && it->second.thread == thread) {
        it->second.processId = pid;
        it->second.process = process->Process();
    }
}

void CServiceFrameManager::SendTo(uint32_t sessionId, const CMessageBase& message)
{
    // The pipe is copied out under the shared lock and written without it, so a slow tray never
    // holds up the table.
    CProcessPipePtr pipe;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        const auto it = sessions.find(sessionId);
        // Nothing is sent before the tray has connected: the entry's pipe is set only by
        // RegisterPipe.
        if (it == sessions.end() || !it->second.pipe)
            return;
        pipe = it->second.pipe;
    }
    std::string text;
    try {
        // A message the codec cannot encode is logged and dropped; an empty encoding is not
        // written.
        text = CMessageCodec::Serialize(message);
    } catch (const CMessageCodecError& e) {
        ZLOG(error) << "Message of type " << message.type << " for session " << sessionId << " not sent: " << e.what();
        return;
    }
    if (!text.empty())
        Write({{sessionId, pipe}}, text);
}

void CServiceFrameManager::Broadcast(const CMessageBase& message)
{
    std::vector<std::pair<uint32_t, CProcessPipePtr>> targets;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        // Only connected sessions are targets; the message is encoded once for all of them.
        for (const auto& [id, entry] : sessions) {
            if (entry.pipe)
                targets.emplace_back(id, entry.pipe);
        }
    }
    if (targets.empty())
        return;
    std::string text;
    try {
        text = CMessageCodec::Serialize(message);
    } catch (const CMessageCodecError& e) {
        ZLOG(error) << "Message of type " << message.type << " for every session not sent: " << e.what();
        return;
    }
    if (!text.empty())
        Write(targets, text);
}

void CServiceFrameManager::Write(const std::vector<std::pair<uint32_t, CProcessPipePtr>>& targets, const std::string& text)
{
    // sendLock is held across all targets, so two broadcasts reach every pipe in the same order.
    std::lock_guard<std::mutex> sending(sendLock);
    for (const auto& [id, pipe] : targets) {
        // A write that fails while the pipe is already stopping is not counted as a tray failure.
        if (pipe->WriteMessage(text) || pipe->IsStopped())
            continue; // written, or the session is ending anyway
        ZLOG(warning) << "Tray session " << id << " stopped: its pipe took no message";
        pipe->SetStopEvent(); // later writes to it fail at once
        std::shared_lock<std::shared_mutex> guard(lock);
        const auto it = sessions.find(id);
        // The thread is stopped only when the entry still holds this pipe, so a relaunched session
        // keeps its new thread.
        if (it != sessions.end() && it->second.pipe == pipe && it->second.thread)
            it->second.thread->Stop();
    }
}

void CServiceFrameManager::StopSession(uint32_t sessionId)
{
    // Only stops the thread; the entry disappears when that thread exits.
    std::shared_lock<std::shared_mutex> guard(lock);
    const auto it = sessions.find(sessionId);
    if (it != sessions.end() && it->second.thread)
        it->second.thread->Stop();
}

void CServiceFrameManager::StopAll()
{
    std::lock_guard<std::mutex> launching(launchLock);
    ZLOG(info) << "Request of CMessageBase::MSG_STOP";
    CMessageBase stop;
    stop.type = MSG_STOP;
    struct Target {
        uint32_t id;
        bool connected;
        std::shared_ptr<IStartedProcess> process;
    };
    std::vector<Target> targets;
    {
        // Ids first: session threads remove entries while the trays are told.
        std::unique_lock<std::shared_mutex> guard(lock);
        // From here on Launch returns before creating anything.
        stopping = true;
        for (const auto& [id, entry] : sessions)
            targets.push_back({id, entry.pipe != nullptr, entry.process});
    }
    for (const Target& t : targets) {
        // Connected, running trays get MSG_STOP and end their session by answering it; every other
        // entry has its thread stopped at once.
        if (t.connected && t.process && t.process->Running())
            SendTo(t.id, stop);
        else
            StopSession(t.id);
    }
}

bool CServiceFrameManager::WaitAllEnded(std::chrono::milliseconds bound)
{
    bool inTime;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        // The shared lock is released while waiting; OnSessionThreadExit notifies after each
        // removal, and the predicate rechecks emptiness on every wakeup.
        inTime = sessionsChanged.wait_for(guard, bound, [this] { return sessions.empty(); });
    }
    if (!inTime) {
        std::vector<std::pair<uint32_t, SessionEntry>> rest;
        {
            std::shared_lock<std::shared_mutex> guard(lock);
            // A copy, so Stop and Terminate run without the lock while threads remove their
            // entries.
            rest.assign(sessions.begin(), sessions.end());
        }
        for (const auto& [id, entry] : rest) {
            ZLOG(warning) << "Tray session " << id << " did not end within " << bound.count()
                          << " ms: its thread is stopped and its tray ended";
            if (entry.thread)
                entry.thread->Stop();
            if (entry.process)
                entry.process->Terminate();
        }
    }
    // Joined whether or not the wait timed out, so every listed thread other than the caller has
    // ended on return.
    JoinAllThreads();
    return inTime;
}

void CServiceFrameManager::OnSessionThreadExit(uint32_t sessionId, const CServiceFrameThread* thread)
{
    CProcessPipePtr pipe;
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        const auto it = sessions.find(sessionId);
        if (it == sessions.end() || it->second.thread.get() != thread)
            return; // a newer launch owns the session now
        pipe = it->second.pipe;
        sessions.erase(it);
    }
    sessionsChanged.notify_all();
    // The pipe is closed after the lock is released, and only for an entry that was this thread's.
    if (pipe)
        pipe->Close();
}

bool CServiceFrameManager::RegisterPipe(uint32_t sessionId, const CServiceFrameThreadPtr& thread)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    const auto it = sessions.find(sessionId);
    // A missing entry is recreated for this thread with its pipe but no process or pid.
    if (it == sessions.end()) {
        sessions[sessionId] = SessionEntry{0, thread->GetPipe(), thread, nullptr};
        return true;
    }
    if (it->second.thread != thread)
        return false;
    // Setting the pipe makes the session a target of SendTo and Broadcast.
    it->second.pipe = thread->GetPipe();
    return true;
}

size_t CServiceFrameManager::SessionCount()
{
    std::shared_lock<std::shared_mutex> guard(lock);
    return sessions.size();
}

std::vector<uint32_t> CServiceFrameManager::SessionIds()
{
    std::shared_lock<std::shared_mutex> guard(lock);
    std::vector<uint32_t> ids;
    for (const auto& entry : sessions)
        ids.push_back(entry.first);
    return ids;
}

CServiceFrameManager::SessionEntry CServiceFrameManager::Entry(uint32_t sessionId)
{
    std::shared_lock<std::shared_mutex> guard(lock);
    const auto it = sessions.find(sessionId);
    return it == sessions.end() ? SessionEntry{} : it->second;
}

void CServiceFrameManager::JoinFinishedThreads()
{
    std::vector<CServiceFrameThreadPtr> done;
    {
        std::lock_guard<std::mutex> guard(threadsLock);
        for (auto it = threads.begin(); it != threads.end();) {
            // Only threads whose Run has reached its end are removed; they are joined outside
            // threadsLock.
            if ((*it)->Finished()) {
                done.push_back(*it);
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& t : done)
        t->Join();
}

void CServiceFrameManager::JoinAllThreads()
{
    std::vector<CServiceFrameThreadPtr> all;
    {
        std::lock_guard<std::mutex> guard(threadsLock);
        // Takes every thread, finished or not; each Join waits for that thread's Run to end.
        all.swap(threads);
    }
    for (const auto& t : all)
        t->Join();
}
