/*
 * Registers the configured user with the server named by the location key on one worker thread. It
 * retries until registration succeeds, renews after an interval and publishes identity records.
 * The setters run on any thread, change state under stateLock, bump generation when the user or
 * the key changes, and post a zero-delay timer that runs TryCreateUser on the worker.
 * TryCreateUser copies a snapshot under the lock, calls RegisterUser without it, and keeps the
 * result only if generation has not changed. Success schedules RenewRegistration after the
 * configured hours; failure retries after delays.retry.
 */
#include "service/provision/ZARVUserCreator.h"

#include "common/config/Logging.h"
#include "service/redirect/IdentityChannel.h"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// A whole decimal number that fits the identity record, else -1.
int32_t WholeNumber(const std::string& text)
{
    // Eleven characters allow "-2147483648"; "2147483648" is out of range and "12a" is not digits,
    // so both give -1.
    if (text.empty() || text.size() > 11)
        return -1;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return -1;
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return -1;
    // After the digit check, strtoll parses the whole text, and eleven characters always fit a
    // long long.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX)
        return -1;
    return static_cast<int32_t>(v);
}

} // namespace

CZARVUserCreator::CZARVUserCreator(CSettingsPtr s, std::shared_ptr<CTrustStore> trust)
    : CZARVUserCreator(std::move(s), std::make_shared<CCurlRegistrationExchange>(std::move(trust)),
                       [channel = std::make_shared<CIdentityChannel>()](const std::string& name) {
                           channel->Publish(name);
                       },
                       Delays())
{
}

CZARVUserCreator::CZARVUserCreator(CSettingsPtr s, std::shared_ptr<IRegistrationExchange> e, Publisher p, Delays d)
    : settings(std::move(s)), exchange(std::move(e)), publish(std::move(p)), delays(d), timer(io)
{
}

CZARVUserCreator::~CZARVUserCreator()
{
    Stop();
}

void CZARVUserCreator::Start()
{
    std::lock_guard<std::mutex> lock(stateLock);
    if (running)
        return;
    stopping = false;
    // After an earlier io.stop, restart is needed before run works again; the guard keeps run from
    // returning while idle.
    io.restart();
    guard.emplace(io.get_executor());
    worker = std::thread([this] { io.run(); });
    running = true;
}

void CZARVUserCreator::Stop()
{
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (!running)
            return;
        running = false;
    }
    // Set outside the lock: the exchange polls this flag during a transfer, and pending handlers
    // return on it.
    stopping = true;
    // The cancel is posted so the timer is touched only on the worker; io.stop then makes run
    // return once the guard is gone.
    boost::asio::post(io, [this] { timer.cancel(); });
    guard.reset();
    io.stop();
    if (worker.joinable())
        worker.join();
}

void CZARVUserCreator::ArmNow()
{
    boost::asio::post(io, [this] {
        // Setting the expiry cancels a pending wait, whose handler returns on operation_aborted,
        // so only this new attempt runs.
        timer.expires_after(std::chrono::milliseconds(0));
        timer.async_wait([this](const boost::system::error_code& ec) { TryCreateUser(ec); });
    });
}

void CZARVUserCreator::SetZarvUser(const std::string& user, const std::string& domain)
{
    {
        std::lock_guard<std::mutex> lock(stateLock);
        const std::string upn = user + "@" + domain;
        // Only a real change clears accountId and bumps generation; an attempt is armed either
        // way.
        if (upn != userPrincipalName || user != userName) {
            userPrincipalName = upn;
            userName = user;
            accountId.clear();
            ++generation;
        }
    }
    ArmNow();
}

void CZARVUserCreator::OnLocationKeyChanged(CLocationKeyPtr key)
{
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // Both keys must be non-null and equal; null to null counts as a change.
        const bool same = key && locationKey && *key == *locationKey;
        if (!same) {
            accountId.clear();
            ++generation;
        }
        locationKey = std::move(key);
    }
    ArmNow();
}

void CZARVUserCreator::OnInternalIpChanged(const std::vector<std::string>& ips)
{
    // Only the first address is used; an empty list gives empty text.
    const std::string ip = ips.empty() ? std::string() : ips.front();
    std::lock_guard<std::mutex> lock(stateLock);
    // Before Start, or after Stop, the address is not recorded.
    if (ip == internalIp || !running)
        return;
    internalIp = ip;
    // Publishes on the caller's thread while stateLock is held.
    if (locationKey)
        UpdateIdentity();
}

std::string CZARVUserCreator::AccountId() const
{
    std::lock_guard<std::mutex> lock(stateLock);
    return accountId;
}

// The caller holds stateLock. Only status codes 200 and 202 count as ready.
bool CZARVUserCreator::ReadyToRegister() const
{
    return accountId.empty() && locationKey && !locationKey->key.empty() && !locationKey->server.empty() &&
           (locationKey->statusCode == 200 || locationKey->statusCode == 202) && !userPrincipalName.empty() &&
           !userName.empty();
}

void CZARVUserCreator::TryCreateUser(const boost::system::error_code& ec)
{
    // A wait cancelled by a newer expiry or by Stop ends here.
    if (ec == boost::asio::error::operation_aborted || stopping)
        return;
    Attempt a;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // When not ready, nothing is scheduled; the next setter arms a new attempt.
        if (!ReadyToRegister())
            return;
        accountId.clear();
        // A record with ids of -1 is published before the attempt.
        publish(IdentityName(IdentityRecord{-1, -1, std::string()}));
        a.key = locationKey->key;
        a.server = locationKey->server;
        a.upn = userPrincipalName;
        a.userName = userName;
        // Without settings, verification is off and port 0 picks the default port.
        a.verify = settings ? !settings->IsTestMode() : false;
        a.port = settings ? settings->GetRPCPort() : 0;
        a.generation = generation;
    }
    ZLOG(info) << "Try to create user: " << a.upn << " with location: " << a.key << " on server: " << a.server
              << " with ssl: " << (a.verify ? 1 : 0);
    // Called without the lock, so setters are not blocked for as long as the transfer lasts.
    const RegistrationResult result =
        RegisterUser(a.server, a.port, a.key, a.upn, a.userName, a.verify, *exchange, stopping);
    // After a stop, no further wait is armed.
    if (stopping)
        return;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // A user or key that changed meanwhile makes the result someone else's; the change has
        // already asked for a new attempt.
        if (a.generation != generation)
            return;
        if (result.ok) {
            accountId = result.id;
            UpdateIdentity();
        }
        // A success with an empty id leaves accountId empty and takes the retry path.
        registered = !accountId.empty();
    }
    if (!result.ok)
        ZLOG(warning) << "Failed to create ZARV user, status: " << 0 << " error details: " << result.errorDetails;
    if (registered) {
        // An interval of 24 waits delays.hour times 24; without settings the wait is one hour.
        const unsigned hours = settings ? settings->GetCreateUserInterval() : 1;
        timer.expires_after(delays.hour * hours);
        timer.async_wait([this](const boost::system::error_code& e) { RenewRegistration(e); });
    } else {
        timer.expires_after(delays.retry);
        timer.async_wait([this](const boost::system::error_code& e) { TryCreateUser(e); });
    }
}

void CZARVUserCreator::RenewRegistration(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted || stopping)
        return;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // Clearing the id lets ReadyToRegister pass, so a fresh registration runs.
        accountId.clear();
    }
    TryCreateUser(ec);
}

void CZARVUserCreator::UpdateIdentity()
{
    IdentityRecord record;
    // An account id that is not a whole number goes into the record as -1.
    record.userId = WholeNumber(accountId);
    record.locationId = locationKey ? WholeNumber(locationKey->detail) : -1;
    record.internalIp = internalIp;
    publish(IdentityName(record));
}
