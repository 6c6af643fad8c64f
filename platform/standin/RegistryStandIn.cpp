/*
 * Maps registry key paths to folders under a root and hands out key objects that read and write
 * the value files of their folder. A key object keeps only its folder and its access, so each call
 * looks at the file system afresh: a key removed after it was opened answers with the key-deleted
 * code. Values are written through an atomic file replace, and deleting a subkey hides its folder
 * by rename before removing it.
 */
#include "platform/standin/RegistryStandIn.h"

#include "platform/AtomicFile.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"
#include "platform/linux/SmallFile.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::platform::standin {

namespace fs = std::filesystem;

namespace {

// A dot never appears in an escaped name, so "Name.v" can never be taken for a subkey folder.
constexpr char kValueSuffix[] = ".v";

bool IsFolder(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a whole file; errno-based Windows code on failure.
uint32_t ReadWholeFile(const fs::path& p, std::string& out)
{
    return linuxos::ReadSmallFile(p, out) ? kErrorSuccess : WinErrorFromErrno(errno);
}

// Names look like ".deleted.<pid>.<16 hex digits>". The leading dot keeps them out of sight of
// keys and values, and the per-thread generator needs no lock.
std::string HiddenName(const char* prefix)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char name[64];
    std::snprintf(name, sizeof name, ".%s.%d.%016llx", prefix, static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    return name;
}

class CKey : public IRegistryKey {
public:
    CKey(fs::path folder, RegAccess access) : folder_(std::move(folder)), access_(access) {}

    // Size counts wide characters including the terminator: "abc" needs 4, and a null or shorter
    // buffer gets that number back with the more-data code. A missing value file inside a missing
    // folder means the key itself went away.
    uint32_t GetString(const std::wstring& name, wchar_t* buffer, uint32_t& size) override
    {
        if (access_ == RegAccess::Write)
            return kErrorAccessDenied;
        auto file = ValueFile(name);
        if (!file)
            return kErrorInvalidParameter;
        std::string bytes;
        if (uint32_t rc = ReadWholeFile(*file, bytes); rc != kErrorSuccess)
            return (rc == kErrorFileNotFound && !IsFolder(folder_)) ? kErrorKeyDeleted : rc;
        const std::wstring text = text::Utf8ToWide(bytes);
        const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
        if (buffer == nullptr || size < needed) {
            size = needed;
            return kErrorMoreData;
        }
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = L'\0';
        size = needed;
        return kErrorSuccess;
    }

    uint32_t SetString(const std::wstring& name, const std::wstring& value) override
    {
        if (access_ == RegAccess::Read)
            return kErrorAccessDenied;
        auto file = ValueFile(name);
        if (!file)
            return kErrorInvalidParameter;
        if (!IsFolder(folder_))
            return kErrorKeyDeleted;
        RemoveStaleTempFiles(folder_); // of every value: the folder is the key's alone
        std::string error;
        if (!WriteFileAtomically(*file, text::WideToUtf8(value), error))
            return WinErrorFromErrno(errno);
        return kErrorSuccess;
    }

    uint32_t DeleteValue(const std::wstring& name) override
    {
        if (access_ == RegAccess::Read)
            return kErrorAccessDenied;
        auto file = ValueFile(name);
        if (!file)
            return kErrorInvalidParameter;
        // A missing value in a present key maps through ENOENT to the file-not-found code.
        if (::unlink(file->c_str()) != 0)
            return (errno == ENOENT && !IsFolder(folder_)) ? kErrorKeyDeleted : WinErrorFromErrno(errno);
        SyncFolder(folder_);
        return kErrorSuccess;
    }

    uint32_t DeleteSubkey(const std::wstring& name) override
    {
        if (access_ == RegAccess::Read)
            return kErrorAccessDenied;
        auto escaped = CRegistryStandIn::EscapeName(name, true);
        if (!escaped)
            return kErrorInvalidParameter;
        const fs::path sub = folder_ / *escaped;
        // A missing subkey in a present key gives file-not-found, and a key that still has subkeys
        // of its own is refused.
        if (!IsFolder(sub))
            return IsFolder(folder_) ? kErrorFileNotFound : kErrorKeyDeleted;
        if (HasSubkeys(sub))
            return kErrorAccessDenied;
        // Take the key out of sight in one rename, then clear it away: a crash in between leaves
        // only a hidden folder, never a key with half of its values.
        const fs::path hidden = folder_ / HiddenName("deleted");
        if (::rename(sub.c_str(), hidden.c_str()) != 0)
            return WinErrorFromErrno(errno);
        SyncFolder(folder_);
        std::error_code ec;
        // Errors are ignored here: whatever remains has a dotted name and stays invisible.
        fs::remove_all(hidden, ec);
        return kErrorSuccess;
    }

private:
    // Unlike key names, value names may be empty or hold a backslash: "" becomes ".v" and "a b"
    // becomes "a%20b.v".
    std::optional<fs::path> ValueFile(const std::wstring& name) const
    {
        auto escaped = CRegistryStandIn::EscapeName(name, false);
        if (!escaped)
            return std::nullopt;
        return folder_ / (*escaped + kValueSuffix);
    }

    // Only entries without a dot count, so ".", "..", value files, temporary files and hidden
    // folders are skipped. A folder that cannot be opened counts as having none.
    static bool HasSubkeys(const fs::path& dir)
    {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr)
            return false;
        bool found = false;
        while (dirent* e = ::readdir(d)) {
            if (std::strchr(e->d_name, '.') == nullptr && IsFolder(dir / e->d_name)) {
                found = true;
                break;
            }
        }
        ::closedir(d);
        return found;
    }

    const fs::path folder_;
    const RegAccess access_;
};

} // namespace

CRegistryStandIn::CRegistryStandIn(fs::path root) : root_(std::move(root)) {}

// Letters, digits, "-", "_", "{" and "}" stay as they are. Every other UTF-8 byte becomes "%" and
// two upper-case hex digits, so "é" is "%C3%A9" and "." is "%2E". Case is kept, so "Run" and "run"
// are different folders.
std::optional<std::string> CRegistryStandIn::EscapeName(const std::wstring& name, bool isKeyName)
{
    if (isKeyName && (name.empty() || name == L"." || name == L".."))
        return std::nullopt;
    if (name.find(L'/') != std::wstring::npos || name.find(L'\0') != std::wstring::npos)
        return std::nullopt;
    if (isKeyName && name.find(L'\\') != std::wstring::npos)
        return std::nullopt;
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text::WideToUtf8(name)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '{' || c == '}') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Splits on backslashes: "Software\\Zarv" becomes root/Software/Zarv, and an empty path is the
// root itself. An empty component, as from a doubled or trailing backslash, is refused.
std::optional<fs::path> CRegistryStandIn::KeyFolder(const std::wstring& path) const
{
    fs::path folder = root_;
    if (path.empty())
        return folder;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(L'\\', start);
        auto escaped = EscapeName(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start), true);
        if (!escaped)
            return std::nullopt;
        folder /= *escaped;
        if (end == std::wstring::npos)
            return folder;
        start = end + 1;
    }
}

// A missing folder gives the file-not-found code through ENOENT, and a file in its place gives the
// same code. Access is only recorded here and is checked by each call.
uint32_t CRegistryStandIn::OpenKey(const std::wstring& path, RegAccess access, std::unique_ptr<IRegistryKey>& key)
{
    auto folder = KeyFolder(path);
    if (!folder)
        return kErrorInvalidParameter;
    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0)
        return WinErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode))
        return kErrorFileNotFound;
    key = std::make_unique<CKey>(*folder, access);
    return kErrorSuccess;
}

uint32_t CRegistryStandIn::CreateKey(const std::wstring& path, RegAccess access, std::unique_ptr<IRegistryKey>& key)
{
    auto folder = KeyFolder(path);
    if (!folder)
        return kErrorInvalidParameter;
    // Create from the top so that each new folder's entry can be made durable in its parent.
    fs::path partial;
    // Existing folders are accepted as they are, while a non-folder anywhere on the way stops
    // creation with the file-not-found code.
    for (const auto& part : *folder) {
        partial /= part;
        if (partial == partial.root_path())
            continue;
        if (::mkdir(partial.c_str(), 0755) == 0) {
            SyncFolder(partial.parent_path());
        } else if (errno != EEXIST) {
            return WinErrorFromErrno(errno);
        } else if (!IsFolder(partial)) {
            return kErrorFileNotFound;
        }
    }
    // Listing adapters creates their keys, so leftovers of killed writers go even when nothing
    // is written to the key again.
    RemoveStaleTempFiles(*folder);
    key = std::make_unique<CKey>(*folder, access);
    return kErrorSuccess;
}

} // namespace zarv::platform::standin
