#include "platform/AtomicFile.h"

#include "platform/linux/FdWrite.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::platform {

namespace {

std::string TempName(const std::filesystem::path& target)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    return target.string() + suffix;
}

} // namespace

bool WriteFileAtomically(const std::filesystem::path& target, const std::string& content, std::string& error)
{
    const std::string tmp = TempName(target);
    // Keep the permissions of the file being replaced; new files get 0644.
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    linuxos::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        const int openErrno = errno;
        error = target.string() + ": cannot open file (" + std::strerror(openErrno) + ")";
        errno = openErrno;
        return false;
    }
    bool ok = linuxos::WriteFully(fd.Get(), content.data(), content.size()) && ::fsync(fd.Get()) == 0;
    int savedErrno = errno;
    if (fd.Close() != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        error = target.string() + ": cannot write file (" + std::strerror(savedErrno) + ")";
        errno = savedErrno;
        return false;
    }
    // Make the rename itself durable.
    std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
    const linuxos::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd)
        ::fsync(dfd.Get());
    return true;
}

} // namespace zarv::platform
