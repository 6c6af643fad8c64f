/*
 * Hosts one service run inside this process. StartServiceCtrlDispatcher runs the service's main
 * function on its own thread and turns SIGTERM and session events into controls for the registered
 * handler. SetServiceStatus records each status report atomically in a status file. The dispatcher
 * loop, handler registration, session callback and service thread share one Dispatch record
 * through run_, guarded by lock_, and an eventfd wakes the dispatcher's poll on each change.
 * PrepareServiceProcess blocks the stop signals and takes the status path out of the environment
 * once per process. WatchStopSignals hands the same signals to a callback without a dispatcher.
 */
#include "platform/linux/ServiceHost.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/linux/SmallFile.h"
#include "platform/linux/UniqueFd.h"
#include "platform/standin/ServiceRecords.h"

#include <boost/algorithm/string/predicate.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace zarv::platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_envLock;       // guards g_statusPath and g_prepared
std::string g_statusPath;   // what PrepareServiceProcess took out of the environment
// With g_prepared set, later calls to PrepareServiceProcess still block signals but keep the first
// path.
bool g_prepared = false;

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The dispatcher's signalfd takes only SIGTERM as a stop, while WatchStopSignals listens for both
// signals in StopSignals.
sigset_t TermOnly()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

void Wake(int eventFd)
{
    // Adds 1 to the eventfd counter, retrying on EINTR. Any other write failure is ignored.
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(eventFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void Drain(int eventFd)
{
    uint64_t count = 0;
    // A read on a non-blocking eventfd returns the whole counter and resets it to zero; the next
    // read fails with EAGAIN and ends the loop. So several wakes collapse into one pass.
    while (::read(eventFd, &count, sizeof count) > 0) {
    }
}

// Signals waiting on a non-blocking signalfd, in the order read.
std::vector<int> ReadSignals(int signalFd)
{
    std::vector<int> signals;
    signalfd_siginfo info;
    for (;;) {
        // A full record is kept and reading goes on. EINTR retries, and a short read, EAGAIN or
        // end of data returns what was gathered.
        const ssize_t n = ::read(signalFd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) {
            signals.push_back(static_cast<int>(info.ssi_signo));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return signals;
    }
}

uint64_t OwnStartTime()
{
    std::string stat;
    char state = 0;
    uint64_t start = 0;
    // The start time is what ParseProcStat takes from /proc/self/stat, or 0 when the file cannot
    // be read. It goes into every status record beside the pid.
    if (linuxos::ReadSmallFile("/proc/self/stat", stat))
        standin::ParseProcStat(stat, state, start);
    return start;
}

class CStopSignalWatch : public IStopSignalWatch {
public:
    CStopSignalWatch(linuxos::UniqueFd signals, linuxos::UniqueFd wake, std::function<void()> onStop)
        : signals_(std::move(signals)), wake_(std::move(wake))
    {
        // The watch thread starts in the constructor, and onStop runs on that thread.
        thread_ = std::thread([this, onStop = std::move(onStop)] { Watch(onStop); });
    }
    ~CStopSignalWatch() override
    {
        // stopping_ is set before the wake, so the loop ends once poll returns. Signals read after
        // this point no longer call onStop.
        stopping_ = true;
        Wake(wake_.Get());
        thread_.join();
    }

private:
    void Watch(const std::function<void()>& onStop)
    {
        // Only the destructor writes the wake fd, so it is never drained; once it is readable,
        // stopping_ is already true and ends the loop.
        pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        while (!stopping_) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                ZLOG(error) << "stop signal watch failed: " << std::generic_category().message(errno);
                return;
            }
            // Each signal read gives one onStop call. For example, SIGTERM followed by SIGINT
            // gives two.
            for (int sig : ReadSignals(signals_.Get())) {
                (void)sig;
                if (!stopping_)
                    onStop();
            }
        }
    }

    linuxos::UniqueFd signals_;
    linuxos::UniqueFd wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace

void PrepareServiceProcess()
{
    // Blocking happens before the once-only check, so every calling thread gets the mask. Threads
    // created afterwards inherit it.
    const sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::lock_guard<std::mutex> hold(g_envLock); // g_statusPath, g_prepared
    if (g_prepared)
        return;
    g_prepared = true;
    // After unsetenv, programs started later do not see the variable, and
    // ServiceStatusPathOfProcess answers from g_statusPath instead.
    if (const char* path = std::getenv(kServiceStatusEnv)) {
        g_statusPath = path;
        ::unsetenv(kServiceStatusEnv);
    }
}

void UnblockStopSignals()
{
    const sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

fs::path ServiceStatusPathOfProcess()
{
    std::lock_guard<std::mutex> hold(g_envLock); // g_statusPath, g_prepared
    // Before PrepareServiceProcess has run, the environment is read directly.
    if (g_prepared)
        return g_statusPath;
    const char* path = std::getenv(kServiceStatusEnv);
    return path != nullptr ? fs::path(path) : fs::path();
}

// One dispatcher run: what the handler registration, the reports and the dispatcher loop share.
struct CServiceHost::Dispatch {
    // One queued control. Its session is kNoSession for stops.
    struct Control {
        uint32_t control = 0;
        uint32_t eventType = 0;
        uint32_t session = kNoSession;
    };

    std::wstring name;
    uint64_t startTime = 0;
    linuxos::UniqueFd wake; // eventfd: a report, a queued session change, or the main function's end
    // The members below are guarded by the host's lock_.
    ServiceHandlerEx handler = nullptr;
    void* context = nullptr;
    ServiceStatusHandle handle = 0;
    uint32_t accepted = 0;   // the controls the last report accepts
    bool stopped = false;    // stopped was reported: nothing more is delivered or reported
    bool mainEnded = false;
    std::deque<Control> queue; // session changes, in arrival order
};

CServiceHost::CServiceHost(fs::path statusPath, std::shared_ptr<ISessions> sessions)
    : statusPath_(std::move(statusPath)), sessions_(std::move(sessions))
{
}

CServiceHost::~CServiceHost() = default;

uint32_t CServiceHost::StartServiceCtrlDispatcher(const ServiceTableEntry& entry)
{
    // Without a status path nothing can be reported, so the dispatcher does not start.
    if (statusPath_.empty())
        return kErrorFailedServiceControllerConnect;
    if (entry.main == nullptr || entry.name.empty())
        return kErrorInvalidParameter;

    // Normally main did this before any thread existed; this covers threads made from here on.
    const sigset_t term = TermOnly();
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    // The signalfd is non-blocking so that ReadSignals empties it without waiting. UniqueFd closes
    // it on every return.
    linuxos::UniqueFd signals(::signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals)
        return WinErrorFromErrno(errno);

    Dispatch run;
    run.name = entry.name;
    run.startTime = OwnStartTime();
    run.wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!run.wake)
        return WinErrorFromErrno(errno);
    {
        std::lock_guard<std::mutex> hold(lock_); // run_
        // Only one run per host at a time. run lives on this stack frame, and run_ points at it
        // only until this function clears it.
        if (run_ != nullptr)
            return kErrorServiceAlreadyRunning;
        run_ = &run;
    }

    const int wakeFd = run.wake.Get();
    // The session callback can arrive on another thread. It queues under lock_ and does nothing
    // once run_ is cleared.
    const bool watchingSessions = sessions_ && sessions_->Start([this, wakeFd](const SessionEvent& e) {
        std::lock_guard<std::mutex> hold(lock_); // run_
        if (run_ == nullptr)
            return;
        run_->queue.push_back({kServiceControlSessionChange, e.code, e.session});
        Wake(wakeFd);
    });
    if (sessions_ && !watchingSessions)
        ZLOG(warning) << "Session changes are not watched";

    // The main function gets no arguments. entry is captured by reference, which holds because the
    // thread is joined before this returns.
    std::thread service([this, &entry, wakeFd] {
        entry.main(0, nullptr);
        std::lock_guard<std::mutex> hold(lock_); // run_
        // mainEnded is set under the lock and followed by a wake, so the dispatcher ends even when
        // no stopped status was reported.
        run_->mainEnded = true;
        Wake(wakeFd);
    });

    // Delivers controls until the main function has returned. A stop that is not yet accepted
    // is held; session changes that are not accepted are dropped.
    bool heldStop = false;
    pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        // EINTR falls through to draining and reading as if woken. Any other poll failure ends the
        // loop and goes on to the join.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            ZLOG(error) << "service dispatcher: poll failed: " << std::generic_category().message(errno);
            break;
        }
        // Draining comes before the queue is taken. A wake that arrives afterwards stays for the
        // next poll, so a control queued in between is not lost.
        Drain(wakeFd);
        std::deque<Dispatch::Control> controls;
        {
            std::lock_guard<std::mutex> hold(lock_); // run_
            controls.swap(run.queue);
        }
        for (int sig : ReadSignals(signals.Get())) {
            (void)sig;
            // Each SIGTERM read becomes a stop control, placed after the session changes already
            // queued.
            controls.push_back({kServiceControlStop, 0, kNoSession});
        }
        bool ended = false;
        for (;;) {
            ServiceHandlerEx handler = nullptr;
            void* context = nullptr;
            Dispatch::Control c;
            {
                std::lock_guard<std::mutex> hold(lock_); // run_
                ended = run.mainEnded;
                // Once stopped is reported or the main function has ended, the remaining controls
                // are discarded. ended then also ends the outer loop.
                if (run.stopped || ended) {
                    controls.clear();
                    break;
                }
                // A held stop goes first, as soon as a report accepts stop. For example, SIGTERM
                // during a start-pending report with accepted 0 is held, then delivered after a
                // running report that includes kServiceAcceptStop.
                if (heldStop && run.handler && (run.accepted & kServiceAcceptStop)) {
                    heldStop = false;
                    c = {kServiceControlStop, 0, kNoSession};
                } else if (!controls.empty()) {
                    c = controls.front();
                    controls.pop_front();
                    const uint32_t needs =
                        c.control == kServiceControlStop ? kServiceAcceptStop : kServiceAcceptSessionChange;
                    // Stops that are not accepted collapse into the one heldStop flag, while
                    // session changes that are not accepted are dropped.
                    if (!run.handler || (run.accepted & needs) == 0) {
                        if (c.control == kServiceControlStop)
                            heldStop = true;
                        continue;
                    }
                } else {
                    break;
                }
                // The handler and context are copied under the lock and called outside it. The
                // handler may therefore call SetServiceStatus, which takes lock_.
                handler = run.handler;
                context = run.context;
            }
            if (c.control == kServiceControlSessionChange) {
                SessionNotification notification;
                notification.sessionId = c.session;
                // notification is local, so its pointer is valid only during the handler call.
                handler(c.control, c.eventType, &notification, context);
            } else {
                handler(c.control, c.eventType, nullptr, context);
            }
        }
        if (ended)
            break;
    }

    // Session watching ends before the service thread is joined. run_ is cleared last, and after
    // that registration and reports fail.
    if (watchingSessions)
        sessions_->Stop();
    service.join();
    std::lock_guard<std::mutex> hold(lock_); // run_
    run_ = nullptr;
    return 0;
}

uint32_t CServiceHost::RegisterServiceCtrlHandlerEx(const std::wstring& name, ServiceHandlerEx handler, void* context,
                                                    ServiceStatusHandle& handle)
{
    // handle is zeroed first, so every failure leaves it at 0.
    handle = 0;
    std::lock_guard<std::mutex> hold(lock_); // run_
    if (run_ == nullptr)
        return kErrorFailedServiceControllerConnect;
    if (handler == nullptr)
        return kErrorInvalidParameter;
    // Names are compared without regard to case.
    if (!boost::iequals(name, run_->name))
        return kErrorServiceNotInExe;
    run_->handler = handler;
    run_->context = context;
    // The handle is assigned once per run. Registering again replaces the handler and context but
    // keeps the handle, and lastHandle_ keeps counting across runs so an earlier run's handle does
    // not match.
    if (run_->handle == 0)
        run_->handle = ++lastHandle_;
    handle = run_->handle;
    return 0;
}

uint32_t CServiceHost::SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    std::lock_guard<std::mutex> hold(lock_); // run_
    // After stopped has been reported, every further report is refused as an invalid handle.
    if (run_ == nullptr || handle == 0 || handle != run_->handle || run_->stopped)
        return kErrorInvalidHandle;
    // States outside the range from kServiceStopped to kServiceRunning are rejected before
    // anything is written.
    if (status.currentState < kServiceStopped || status.currentState > kServiceRunning)
        return kErrorInvalidParameter;
    standin::StatusRecord record;
    record.pid = static_cast<uint32_t>(::getpid());
    record.startTime = run_->startTime;
    record.status = status;
    std::string error;
    if (!WriteFileAtomically(statusPath_, standin::FormatStatusRecord(record), error)) {
        // errno is saved right after the failure, before logging runs.
        const int err = errno;
        ZLOG(error) << "Cannot report the service status: " << error;
        return WinErrorFromErrno(err);
    }
    // accepted and stopped change only after the file was written. The wake lets the dispatcher
    // deliver a held stop or finish.
    run_->accepted = status.controlsAccepted;
    run_->stopped = status.currentState == kServiceStopped;
    Wake(run_->wake.Get());
    return 0;
}

std::unique_ptr<IStopSignalWatch> CServiceHost::WatchStopSignals(std::function<void()> onStop, uint32_t& error)
{
    error = 0;
    const sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    linuxos::UniqueFd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    linuxos::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!signals || !wake) {
        error = WinErrorFromErrno(errno);
        return nullptr;
    }
    try {
        return std::make_unique<CStopSignalWatch>(std::move(signals), std::move(wake), std::move(onStop));
    } catch (const std::system_error& e) {
        error = WinErrorFromErrno(e.code().value());
        return nullptr;
    }
}

} // namespace zarv::platform
