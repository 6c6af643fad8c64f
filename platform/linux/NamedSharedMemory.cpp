/*
 * Publishes data and a signal flag between processes through POSIX shared memory objects whose
 * names come from SharedObjectName. That name is scoped by a hash of the machine root whenever the
 * root is not "/". CNamedSharedMemory always creates its object afresh and exclusively, sizes it,
 * rewrites its head on each Write through a short-lived mapping, and unlinks the name when
 * destroyed. ReadSharedString maps an existing object read-only and takes its text up to the first
 * NUL. CNamedEvent keeps a 32-bit word in such an object: the creating side sets its initial value
 * and unlinks it at the end, and every side waits on the word with futexes.
 */
#include "platform/NamedSharedMemory.h"

#include "platform/Machine.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace zarv::platform {

namespace {

// Owner read-write, everyone else read-only, so other processes can open the object with O_RDONLY
// as ReadSharedString does.
constexpr mode_t kObjectMode = 0644;

[[noreturn]] void ThrowErrno(int e, const std::string& what)
{
    throw std::system_error(e, std::system_category(), what);
}

// Hashes the machine root so that distinct roots get distinct name prefixes.
uint64_t Fnv1a(const std::string& s)
{
    uint64_t h = 14695981039346656037ULL; // the FNV-1a 64-bit offset basis
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// glibc offers no futex wrapper, so the system call is made directly; the last two arguments are
// unused by FUTEX_WAIT and FUTEX_WAKE.
long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout)
{
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Creates the object afresh for its owner. An object already under the name may belong to
// anyone (the shared memory folder is writable by every user): reusing it would let its creator
// read and rewrite what we publish, so it is unlinked and ours made exclusively.
linuxos::UniqueFd CreateOwnObject(const std::string& objectName)
{
    // Each round either creates the object or removes whatever holds the name. Another process
    // that keeps recreating it in between can win at most 8 rounds before this gives up with
    // EEXIST.
    for (int attempt = 0; attempt < 8; ++attempt) {
        linuxos::UniqueFd fd(::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode));
        // A valid descriptor, or any failure other than the name being taken, ends the loop; an
        // empty descriptor keeps shm_open's errno.
        if (fd || errno != EEXIST)
            return fd;
        // ENOENT means someone else removed the name meanwhile, so the next round simply tries to
        // create it again.
        if (::shm_unlink(objectName.c_str()) != 0 && errno != ENOENT)
            return {};
    }
    errno = EEXIST;
    return {};
}

} // namespace

// Shared memory names may hold a slash only at the start, so "a/b\c" becomes "a.b.c". With root
// "/" the result is "/a.b.c"; otherwise it is "/zarv-" plus 16 hex digits of the root's hash, "-",
// and "a.b.c".
std::string SharedObjectName(const std::string& name)
{
    std::string base = name;
    for (char& c : base) {
        if (c == '\\' || c == '/')
            c = '.';
    }
    // Normalising first makes spellings such as "/srv/./m" and "/srv/m" hash alike.
    const std::string root = MachineRoot().lexically_normal().string();
    if (root == "/" || root.empty())
        return "/" + base;
    // 5 + 16 + 1 characters plus the terminator need 23 bytes, well inside 40.
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "zarv-%016llx-", static_cast<unsigned long long>(Fnv1a(root)));
    return "/" + std::string(prefix) + base;
}

// The initialisers rely on objectName_ being set before fd_, which uses it.
CNamedSharedMemory::CNamedSharedMemory(const std::string& name, std::size_t size)
    : objectName_(SharedObjectName(name)), size_(size), fd_(CreateOwnObject(objectName_))
{
    if (!fd_)
        ThrowErrno(errno, "shm_open " + objectName_);
    // A newly created object has length 0; ftruncate gives it size_ bytes, all reading as zero.
    if (::ftruncate(fd_.Get(), static_cast<off_t>(size_)) != 0)
        ThrowErrno(errno, "ftruncate " + objectName_);
}

// Only the name goes away; processes that already mapped the object keep their view.
CNamedSharedMemory::~CNamedSharedMemory()
{
    ::shm_unlink(objectName_.c_str());
}

// Maps the whole object for each call, copies `length` bytes to its start and leaves bytes past
// `length` as they were. Only a successful MS_SYNC counts as success; a `length` above size_ is
// refused before anything is mapped.
bool CNamedSharedMemory::Write(const void* data, std::size_t length)
{
    if (length > size_)
        return false;
    void* view = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), 0);
    if (view == MAP_FAILED)
        return false;
    std::memcpy(view, data, length);
    const bool flushed = ::msync(view, size_, MS_SYNC) == 0;
    ::munmap(view, size_);
    return flushed;
}

// Returns false and leaves `text` untouched when the object is missing, empty or cannot be mapped.
// strnlen bounds the text by the object size when no NUL is present.
bool ReadSharedString(const std::string& name, std::string& text)
{
    const std::string objectName = SharedObjectName(name);
    const linuxos::UniqueFd fd(::shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd)
        return false;
    struct stat st {};
    bool ok = false;
    if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.Get(), 0);
        if (view != MAP_FAILED) {
            const char* p = static_cast<const char*>(view);
            text.assign(p, strnlen(p, size));
            ::munmap(view, size);
            ok = true;
        }
    }
    return ok;
}

// Mode::Create makes a fresh object of one word and sets its state. Any other mode opens an
// existing object read-write and neither resizes nor changes the word.
CNamedEvent::CNamedEvent(const std::string& name, Mode mode, bool initiallySignalled)
    : objectName_(SharedObjectName(name)), owner_(mode == Mode::Create), word_(nullptr)
{
    const linuxos::UniqueFd fd =
        owner_ ? CreateOwnObject(objectName_) : linuxos::UniqueFd(::shm_open(objectName_.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!fd)
        ThrowErrno(errno, "shm_open " + objectName_);
    if (owner_ && ::ftruncate(fd.Get(), sizeof(uint32_t)) != 0)
        ThrowErrno(errno, "ftruncate " + objectName_);
    // The mapping stays valid once the descriptor is closed.
    void* view = ::mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (view == MAP_FAILED)
        ThrowErrno(errno, "mmap " + objectName_);
    word_ = static_cast<uint32_t*>(view);
    if (owner_) {
        if (initiallySignalled)
            Set();
        else
            Reset();
    }
}

// Only the creator unlinks the name; other sides merely drop their mapping.
CNamedEvent::~CNamedEvent()
{
    ::munmap(word_, sizeof(uint32_t));
    if (owner_)
        ::shm_unlink(objectName_.c_str());
}

// The store comes before the wake so a woken waiter rechecks and sees 1; INT32_MAX wakes every
// waiter. The word stays 1 until Reset.
void CNamedEvent::Set()
{
    __atomic_store_n(word_, 1u, __ATOMIC_SEQ_CST);
    Futex(word_, FUTEX_WAKE, INT32_MAX, nullptr);
}

// Nobody waits for the word to become 0, so no wake is needed.
void CNamedEvent::Reset()
{
    __atomic_store_n(word_, 0u, __ATOMIC_SEQ_CST);
}

bool CNamedEvent::IsSet() const
{
    return __atomic_load_n(word_, __ATOMIC_SEQ_CST) != 0;
}

// The loop rechecks the word after every return from the futex, including early and interrupted
// ones. A timeoutMs of 0 reports only the current state.
bool CNamedEvent::Wait(uint32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!IsSet()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // For example, 1.2e9 ns left gives {1 s, 200000000 ns}.
        timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        Futex(word_, FUTEX_WAIT, 0, &ts); // returns at once when the word is no longer 0
    }
    return true;
}

} // namespace zarv::platform
