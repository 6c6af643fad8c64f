/*
 * Resolves a host name to IPv4 address texts within a time limit by using glibc's asynchronous
 * getaddrinfo_a, so the caller can stop waiting while the lookup goes on. The caller and the
 * resolver's completion share one Pending through shared_ptr. A heap-allocated copy of that
 * pointer travels through the sigevent value to OnDone, which deletes it. The caller waits on the
 * condition variable for done; on timeout it marks the lookup abandoned, and OnDone then frees the
 * result list itself.
 */
#include "platform/NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace zarv::platform {

namespace {

// One lookup, shared by the caller and the resolver's completion; whoever is last frees it.
struct Pending {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
    std::mutex mutex; // guards done and abandoned
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false; // the caller gave up; the completion frees the result
};

void OnDone(sigval value)
{
    // The heap copy made by LookupIPv4 is taken over and deleted here, so the completion's
    // reference is released once. The local p keeps Pending alive to the end of this block even
    // when the caller has already returned.
    auto* holder = static_cast<std::shared_ptr<Pending>*>(value.sival_ptr);
    {
        std::shared_ptr<Pending> p = *holder;
        delete holder;
        std::lock_guard<std::mutex> g(p->mutex);
        p->done = true;
        // The result belongs here only when the caller has gone; otherwise the caller frees it
        // through PendingCleanup after it sees done.
        if (p->abandoned && p->request.ar_result != nullptr) {
            freeaddrinfo(p->request.ar_result);
            p->request.ar_result = nullptr;
        }
        p->cv.notify_all();
    }
}

// Frees the result list on every return path once the caller owns it.
struct PendingCleanup {
    ~PendingCleanup()
    {
        if (result != nullptr)
            freeaddrinfo(result);
    }
    addrinfo* result = nullptr;
};

} // namespace

bool LookupIPv4(const std::string& host, const std::string& service, std::chrono::milliseconds limit,
                std::vector<std::string>& addresses, std::string& error)
{
    addresses.clear();
    error.clear();
    auto pending = std::make_shared<Pending>();
    pending->host = host;
    pending->service = service;
    pending->hints.ai_family = AF_INET;
    pending->hints.ai_socktype = SOCK_STREAM;
    pending->hints.ai_flags = AI_ADDRCONFIG;
    // ar_name and ar_service point into Pending's own strings, which outlive the request because
    // the completion holds a reference to Pending.
    pending->request.ar_name = pending->host.c_str();
    pending->request.ar_service = pending->service.empty() ? nullptr : pending->service.c_str();
    pending->request.ar_request = &pending->hints;

    auto* holder = new std::shared_ptr<Pending>(pending);
    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = OnDone;
    notify.sigev_value.sival_ptr = holder;
    gaicb* list[] = {&pending->request};
    const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notify);
    if (rc != 0) {
        // On failure no completion will run, so the reference meant for it is dropped here.
        delete holder;
        error = gai_strerror(rc);
        return false;
    }
    {
        std::unique_lock<std::mutex> l(pending->mutex);
        // done and abandoned change only under the mutex, so a false return here means OnDone has
        // not yet taken the lock and will see abandoned.
        if (!pending->cv.wait_for(l, limit, [&] { return pending->done; })) {
            // Not cancelled: a running lookup cannot be, and a cancelled one is never completed,
            // which would leak the completion's reference. It finishes in the background.
            pending->abandoned = true;
            error = "timed out";
            return false;
        }
    }
    // Taken before the status check, so the list is freed on the error return as well.
    PendingCleanup cleanup;
    cleanup.result = pending->request.ar_result;
    const int status = gai_error(&pending->request);
    if (status != 0) {
        error = gai_strerror(status);
        return false;
    }
    for (const addrinfo* ai = cleanup.result; ai != nullptr; ai = ai->ai_next) {
        // Entries of another family or without an address are skipped, so addresses may end up
        // empty on success.
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr)
            addresses.emplace_back(text);
    }
    return true;
}

} // namespace zarv::platform
