/*
 * Runs one worker thread on `io`. Triggers post Arm, which re-arms the single timer, so only the
 * latest trigger leads to a retrieval. When the timer expires, RetrieveNow reads the current
 * address, skips empty or bypassed addresses, runs a blocking exchange and then saves, publishes
 * or retries. Stop cancels the running exchange, drops the work guard and stops `io`.
 */
#include "service/reach/LocationKeyOntainThread.h"

#include "common/config/Logging.h"

#include <boost/asio/post.hpp>
#include <boost/thread/locks.hpp>

#include <exception>

CLocationKeyOntainThread::CLocationKeyOntainThread(CSettingsPtr s, std::chrono::milliseconds retry,
                                                   std::chrono::milliseconds limit,
                                                   std::shared_ptr<zarv::platform::IRootStore> roots)
    : client(std::make_shared<HttpClient>(std::move(roots))), settings(std::move(s)), retryDelay(retry),
      exchangeLimit(limit)
{
}

CLocationKeyOntainThread::~CLocationKeyOntainThread()
{
    Stop();
    Join();
}

void CLocationKeyOntainThread::Start()
{
    {
        std::lock_guard<std::mutex> g(stateMutex);
        if (stopping)
            return;
        if (!work) {
            work.emplace(io.get_executor());
            // Each exception from a handler is logged and `io.run` is entered again; the thread
            // ends only when run returns normally, after a stop.
            worker = std::thread([this] {
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (const std::exception& e) {
                        ZLOG(error) << "Location key worker: " << e.what();
                    }
                }
            });
        }
    }
    boost::unique_lock<boost::shared_mutex> ipLock(ipMutex, boost::defer_lock);
    boost::unique_lock<boost::shared_mutex> keyLock(keyMutex, boost::defer_lock);
    // boost::lock takes both locks in a deadlock-free way, whatever another thread holds.
    boost::lock(ipLock, keyLock);
    // A null key makes Publish treat any next non-null record as a change.
    currentKey.reset();
    currentIp.clear();
}

void CLocationKeyOntainThread::OnExternalIpChanged(const std::string& address)
{
    boost::unique_lock<boost::shared_mutex> ipLock(ipMutex, boost::defer_lock);
    boost::unique_lock<boost::shared_mutex> keyLock(keyMutex, boost::defer_lock);
    boost::lock(ipLock, keyLock);
    // Only a new address is logged, but the retrieval is armed either way, so the same address is
    // retrieved again.
    if (address != currentIp) {
        ZLOG(info) << "IP changed to " << (address.empty() ? std::string("empty") : address) << " start retrieving";
        currentIp = address;
    }
    PostArm(std::chrono::milliseconds(0), false);
}

void CLocationKeyOntainThread::StartRetrievingWithPreviousIp()
{
    {
        std::lock_guard<std::mutex> g(stateMutex);
        // Without a started worker, or once stopping, nothing is posted.
        if (!work || stopping)
            return;
    }
    ZLOG(info) << "Start retrieving with previous IP";
    PostArm(std::chrono::milliseconds(0), false);
}

CLocationKeyPtr CLocationKeyOntainThread::GetLocationKey()
{
    boost::shared_lock<boost::shared_mutex> g(keyMutex);
    return currentKey;
}

void CLocationKeyOntainThread::Stop()
{
    CLocationKeyObtainPtr exchange;
    {
        std::lock_guard<std::mutex> g(stateMutex);
        stopping = true;
        exchange = running;
        work.reset();
    }
    if (exchange)
        exchange->Cancel();
    // The pending wait is dropped with the stopped context; the timer is not touched here.
    io.stop();
}

void CLocationKeyOntainThread::Join()
{
    // Not joined from the worker thread itself, since a thread cannot join itself.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
        worker.join();
}

bool CLocationKeyOntainThread::IsStopping()
{
    std::lock_guard<std::mutex> g(stateMutex);
    return stopping;
}

void CLocationKeyOntainThread::PostArm(std::chrono::milliseconds delay, bool retry)
{
    boost::asio::post(io, [this, delay, retry] { Arm(delay, retry); });
}

void CLocationKeyOntainThread::Arm(std::chrono::milliseconds delay, bool retry)
{
    // Replacing the expiry ends the previous wait as cancelled.
    timer.expires_after(delay);
    // The handler of the replaced wait receives an error and does nothing.
    timer.async_wait([this, retry](const boost::system::error_code& ec) {
        if (!ec)
            RetrieveNow(retry);
    });
}

void CLocationKeyOntainThread::RetrieveNow(bool retry)
{
    if (IsStopping())
        return;
    // Held for the whole retrieval: an address change waits for it to end.
    boost::shared_lock<boost::shared_mutex> ipLock(ipMutex);
    const std::string ip = currentIp;
    const bool bypassed = IsBypassAddress(settings, ip);
    auto result = std::make_shared<CLocationKey>();
    // In retry mode an empty or bypassed address is polled again after `retryDelay`; otherwise the
    // empty record is published. Arm is called directly because this code already runs on the
    // worker thread.
    if (ip.empty() || bypassed) {
        if (retry)
            Arm(retryDelay, true);
        else
            Publish(result);
        return;
    }
    // The empty record is published before the exchange, so receivers do not keep the previous
    // address's key during it.
    Publish(result);

    auto exchange = CLocationKeyObtain::Create(client, settings->GetServerUrl(), exchangeLimit);
    if (!exchange)
        return; // nothing to retry until the URL changes or another trigger comes
    const std::string configured = settings->GetLocationKey();
    {
        std::lock_guard<std::mutex> g(stateMutex);
        // `running` is set under the same lock that Stop reads, so Stop either sees the exchange
        // and cancels it or prevents it from starting.
        if (stopping)
            return;
        running = exchange;
    }
    result = exchange->Retrieve(ip, configured);
    {
        std::lock_guard<std::mutex> g(stateMutex);
        running.reset();
        // A stop during the exchange publishes nothing, whatever the result.
        if (stopping)
            return;
    }
    if (result->IsValid()) {
        // Written to the settings only when it differs from the configured key, which avoids a
        // save on every retrieval.
        if (result->key != configured) {
            settings->SetLocationKey(result->key);
            settings->Save();
        }
        Publish(result);
        return;
    }
    // A 404 marks the previous location as invalid: that record is published and no retry follows.
    // Any other result that is not valid, such as status 0 after a timeout, is retried after
    // `retryDelay` (3000 ms by default).
    const bool invalid = result->statusCode == 404;
    ZLOG(info) << "previous location is " << (invalid ? "invalid" : "valid");
    if (!invalid)
        Arm(retryDelay, true);
    else
        Publish(result);
}

void CLocationKeyOntainThread::Publish(const CLocationKeyPtr& key)
{
    if (IsStopping())
        return;
    bool differs;
    {
        boost::shared_lock<boost::shared_mutex> g(keyMutex);
        // With no current key, any non-null record differs; otherwise a null record or unequal
        // values differ. An equal record publishes nothing.
        differs = !currentKey ? static_cast<bool>(key) : (!key || *currentKey != *key);
    }
    if (!differs)
        return;
    ZLOG(info) << "Caused by location key changed";
    {
        boost::unique_lock<boost::shared_mutex> g(keyMutex);
        currentKey = key;
    }
    // Receivers are called after the key lock is released, and only when they were set.
    if (receivers)
        receivers->Publish(&CChangeReceiver::OnLocationKeyChanged, key);
}
