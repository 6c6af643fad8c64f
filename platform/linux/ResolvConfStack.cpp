#include "platform/linux/ResolvConfStack.h"

#include "platform/AtomicFile.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/linux/FdWrite.h"
#include "platform/linux/ResolvConfRender.h"
#include "platform/linux/SmallFile.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::platform {

namespace fs = std::filesystem;

namespace {

// What is at `path` now. False with errno set when it cannot be read.
bool ReadCurrent(const fs::path& path, SavedResolvConf& out)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        out = {SavedResolvConf::Missing, {}};
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0)
            return false;
        out = {SavedResolvConf::Symlink, std::string(target, static_cast<size_t>(n))};
        return true;
    }
    std::string content;
    if (!linuxos::ReadSmallFile(path, content)) {
        errno = EACCES;
        return false;
    }
    out = {SavedResolvConf::File, std::move(content)};
    return true;
}

// The whole file, or nothing when there is none.
std::optional<std::string> ReadIfPresent(const fs::path& path)
{
    std::string content;
    if (!linuxos::ReadSmallFile(path, content))
        return std::nullopt;
    return content;
}

// The content a resolver sees at `path` (through a link).
std::string VisibleContent(const fs::path& path)
{
    return ReadIfPresent(path).value_or(std::string());
}

bool IsPrefixOf(const std::string& part, const std::string& whole)
{
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

uint32_t DropRecord(const fs::path& record)
{
    if (::unlink(record.c_str()) != 0)
        return errno == ENOENT ? kErrorSuccess : WinErrorFromErrno(errno);
    SyncFolder(record.parent_path());
    return kErrorSuccess;
}

// In-place rewrite for a file that is a mount point (a bind-mounted resolv.conf in a container
// or namespace), where a rename cannot replace it. A kill between truncating and writing leaves
// an empty or partial file, so the text is recorded durably first; the record goes once the
// file holds it all, and stays when the write fails.
uint32_t RewriteInPlace(const fs::path& path, const std::string& content, const fs::path& record)
{
    std::string error;
    std::error_code ec;
    fs::create_directories(record.parent_path(), ec);
    if (!WriteFileAtomically(record, content, error))
        return WinErrorFromErrno(errno);
    const linuxos::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return WinErrorFromErrno(errno);
    const bool ok = ::ftruncate(fd.Get(), 0) == 0 && linuxos::WriteFully(fd.Get(), content.data(), content.size())
        && ::fsync(fd.Get()) == 0;
    return ok ? DropRecord(record) : WinErrorFromErrno(errno);
}

uint32_t WriteResolvConf(const fs::path& path, const std::string& content, const fs::path& record)
{
    std::string error;
    if (WriteFileAtomically(path, content, error))
        return kErrorSuccess;
    if (errno == EBUSY)
        return RewriteInPlace(path, content, record);
    return WinErrorFromErrno(errno);
}

uint32_t PutBack(const fs::path& path, const SavedResolvConf& saved, const fs::path& record)
{
    switch (saved.kind) {
    case SavedResolvConf::File:
        return WriteResolvConf(path, saved.data, record); // a rename replaces a link itself, never its target
    case SavedResolvConf::Symlink: {
        const fs::path tmp = path.string() + ".zarv-link.tmp";
        ::unlink(tmp.c_str());
        if (::symlink(saved.data.c_str(), tmp.c_str()) != 0)
            return WinErrorFromErrno(errno);
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            return WinErrorFromErrno(err);
        }
        return kErrorSuccess;
    }
    case SavedResolvConf::Missing:
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return WinErrorFromErrno(errno);
        return kErrorSuccess;
    }
    return kErrorInternalError;
}

} // namespace

CResolvConfStack::CResolvConfStack(std::shared_ptr<IRegistry> registry, std::shared_ptr<IAdapters> adapters,
                                   fs::path resolvConf, fs::path savedFile)
    : registry_(std::move(registry)), adapters_(std::move(adapters)), resolvConf_(std::move(resolvConf)),
      savedFile_(std::move(savedFile)), writingRecord_(savedFile_.parent_path() / "resolv.conf.writing")
{
}

uint32_t CResolvConfStack::NotifyConfigChange(const std::wstring&)
{
    // The file serves every adapter at once, so any adapter's change renders it whole.
    std::lock_guard<std::mutex> lock(mutex_);
    return Render();
}

uint32_t CResolvConfStack::FlushResolverCache()
{
    return kErrorSuccess;
}

uint32_t CResolvConfStack::Render()
{
    std::vector<NetAdapter> list;
    std::string error;
    if (!adapters_->ListAdapters(list, error))
        return kErrorInternalError;
    std::vector<std::string> servers;
    for (const auto& a : list) {
        std::wstring value;
        if (ReadAdapterValue(*registry_, a.guid, L"NameServer", value) == kErrorSuccess)
            AppendServerTokens(text::WideToUtf8(value), servers);
    }

    // Temporary files of writes a kill interrupted; a render may write nothing itself.
    RemoveStaleTempFiles(resolvConf_.parent_path(), resolvConf_.filename().string());
    RemoveStaleTempFiles(savedFile_.parent_path());

    SavedResolvConf current;
    if (!ReadCurrent(resolvConf_, current))
        return WinErrorFromErrno(errno);

    std::optional<SavedResolvConf> saved;
    const std::optional<std::string> savedText = ReadIfPresent(savedFile_);
    if (savedText)
        saved = DecodeSavedResolvConf(*savedText);

    // The text of an in-place rewrite that a kill cut short: the file then holds a beginning
    // of it. An empty file or a part of our first line while a saved copy exists can only be
    // such a rewrite too (also one that left no record), and carries no configuration to keep.
    const std::optional<std::string> unfinished = ReadIfPresent(writingRecord_);
    const bool ours = current.kind == SavedResolvConf::File &&
                      (IsRenderedResolvConf(current.data) || (unfinished && IsPrefixOf(current.data, *unfinished)) ||
                       (saved && IsPrefixOf(current.data, std::string(kResolvConfMarker) + "\n")));
    // Once the file is whole again the record has served.
    auto finish = [&] { return unfinished ? DropRecord(writingRecord_) : kErrorSuccess; };

    if (!ours) {
        // The file is the system's automatic configuration (at first, or after the system
        // rewrote it): it is what comes back later.
        if (servers.empty()) {
            if (uint32_t rc = finish(); rc != kErrorSuccess)
                return rc;
            if (saved)
                ::unlink(savedFile_.c_str());
            return kErrorSuccess;
        }
        const std::string encoded = EncodeSavedResolvConf(current);
        if (!saved || *savedText != encoded) {
            std::error_code ec;
            fs::create_directories(savedFile_.parent_path(), ec);
            if (!WriteFileAtomically(savedFile_, encoded, error))
                return WinErrorFromErrno(errno);
        }
        saved = current;
    }

    if (servers.empty()) {
        if (!saved)
            return kErrorFileNotFound; // the automatic configuration is unknown: leave the file as it is
        // The record goes before the saved copy: a record left without one would make the
        // restored file look like ours, with nothing to restore.
        if (uint32_t rc = PutBack(resolvConf_, *saved, writingRecord_); rc != kErrorSuccess)
            return rc;
        if (uint32_t rc = finish(); rc != kErrorSuccess)
            return rc;
        ::unlink(savedFile_.c_str());
        return kErrorSuccess;
    }

    std::string automatic;
    if (saved && saved->kind == SavedResolvConf::File) {
        automatic = saved->data;
    } else if (saved && saved->kind == SavedResolvConf::Symlink) {
        const fs::path target = saved->data;
        automatic = VisibleContent(target.is_absolute() ? target : resolvConf_.parent_path() / target);
    }
    const std::string content = RenderResolvConf(automatic, servers);
    if (!ours || current.data != content) {
        if (uint32_t rc = WriteResolvConf(resolvConf_, content, writingRecord_); rc != kErrorSuccess)
            return rc;
    }
    return finish();
}

} // namespace zarv::platform
