#include "platform/linux/FileRootStore.h"

#include "platform/Log.h"
#include "platform/Machine.h"
#include "platform/linux/SmallFile.h"

#include <openssl/x509.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>

#include <sys/stat.h>

namespace zarv::platform {

namespace linuxos {

namespace fs = std::filesystem;

namespace {

// A root file is a few kilobytes; the system bundle a few hundred. Anything far larger is not a
// certificate file and is not read into memory.
constexpr std::uintmax_t kMaxFileSize = 16 * 1024 * 1024;

bool DecodeBase64(const std::string& text, DerCertificate& out)
{
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        else
            return false;
        if (padding > 0)
            return false; // data after padding
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return padding <= 2 && !out.empty();
}

// One DER element at `p`: its total length, or 0 when it does not fit in `size`.
size_t DerElementLength(const unsigned char* p, size_t size, unsigned char& tag)
{
    if (size < 2)
        return 0;
    tag = p[0];
    size_t len = p[1];
    size_t header = 2;
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 4 || size < 2 + n)
            return 0;
        len = 0;
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | p[2 + i];
        header += n;
    }
    return len > size - header ? 0 : header + len;
}

// The length of the certificate at `p`: a SEQUENCE of the to-be-signed SEQUENCE, the algorithm
// SEQUENCE and the signature BIT STRING, filling it exactly. 0 when it is not shaped like one.
// The shape is all that is checked here; OpenSSL decodes the certificate when it is used.
size_t CertificateLength(const unsigned char* p, size_t size)
{
    unsigned char tag = 0;
    const size_t total = DerElementLength(p, size, tag);
    if (total == 0 || tag != 0x30)
        return 0;
    size_t header = (p[1] & 0x80) ? 2 + (p[1] & 0x7F) : 2;
    size_t pos = header;
    const unsigned char expected[] = {0x30, 0x30, 0x03};
    for (unsigned char want : expected) {
        const size_t len = DerElementLength(p + pos, total - pos, tag);
        if (len == 0 || tag != want)
            return 0;
        pos += len;
    }
    return pos == total ? total : 0;
}

} // namespace

std::vector<DerCertificate> CertificatesInFile(const std::string& content)
{
    std::vector<DerCertificate> certs;
    // PEM: every CERTIFICATE or TRUSTED CERTIFICATE block; the trust settings that may follow the
    // certificate inside the latter are left out.
    size_t pos = 0;
    while ((pos = content.find("-----BEGIN ", pos)) != std::string::npos) {
        const size_t labelStart = pos + 11;
        const size_t labelEnd = content.find("-----", labelStart);
        if (labelEnd == std::string::npos)
            break;
        const std::string label = content.substr(labelStart, labelEnd - labelStart);
        const size_t bodyStart = labelEnd + 5;
        const size_t bodyEnd = content.find("-----END " + label + "-----", bodyStart);
        if (bodyEnd == std::string::npos)
            break;
        pos = bodyEnd;
        if (label != "CERTIFICATE" && label != "TRUSTED CERTIFICATE")
            continue;
        DerCertificate der;
        if (DecodeBase64(content.substr(bodyStart, bodyEnd - bodyStart), der)) {
            const size_t len = CertificateLength(der.data(), der.size());
            if (len > 0) {
                der.resize(len);
                certs.push_back(std::move(der));
            }
        }
    }
    if (certs.empty()) {
        // Not PEM: one DER certificate filling the whole file.
        const auto* p = reinterpret_cast<const unsigned char*>(content.data());
        if (!content.empty() && CertificateLength(p, content.size()) == content.size())
            certs.emplace_back(p, p + content.size());
    }
    return certs;
}

CFileRootStore::CFileRootStore(fs::path systemFile, fs::path systemDir, std::function<fs::path()> rootsDir)
    : systemFile_(std::move(systemFile)), systemDir_(std::move(systemDir)), rootsDir_(std::move(rootsDir))
{
}

bool CFileRootStore::AddFile(const fs::path& path, bool warnOnEmpty, Walk& walk)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Hash links and the bundle's own entries point at files already taken.
    const FileKey key{st.st_dev, st.st_ino};
    if (!walk.seen.insert(key).second)
        return true;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto cached = cache_.find(key);
    if (cached == cache_.end() || cached->second.size != st.st_size || cached->second.mtime != mtime) {
        CachedFile entry{st.st_size, mtime, {}};
        std::string content;
        if (static_cast<std::uintmax_t>(st.st_size) <= kMaxFileSize && ReadSmallFile(path, content, kMaxFileSize))
            entry.certs = CertificatesInFile(content);
        // Said once per version of the file, not on every read.
        if (entry.certs.empty() && warnOnEmpty)
            ZLOG(warning) << "Trust anchor file skipped, it holds no certificate: " << path.string();
        cached = cache_.insert_or_assign(key, std::move(entry)).first;
    }
    walk.files.push_back({key, st.st_size, mtime});
    return true;
}

bool CFileRootStore::AddFolder(const fs::path& dir, bool warnOnEmpty, Walk& walk)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return false;
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        files.push_back(it->path());
    }
    // Folder order is arbitrary; a stable order keeps the store's content reproducible.
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
        AddFile(file, warnOnEmpty, walk);
    return true;
}

bool CFileRootStore::Read(std::vector<DerCertificate>& certificates)
{
    std::lock_guard<std::mutex> g(cacheMutex_);
    Walk walk;
    bool systemReadable = !systemFile_.empty() && AddFile(systemFile_, false, walk);
    // The system folder also holds non-certificate files; they are not worth a warning.
    if (!systemDir_.empty() && AddFolder(systemDir_, false, walk))
        systemReadable = true;
    const fs::path roots = rootsDir_ ? rootsDir_() : fs::path();
    const bool rootsReadable = !roots.empty() && AddFolder(roots, true, walk);
    walk.opened = systemReadable || rootsReadable;

    // Files gone since the last read leave the cache.
    for (auto it = cache_.begin(); it != cache_.end();)
        it = walk.seen.count(it->first) ? std::next(it) : cache_.erase(it);

    if (!walk.opened) {
        ZLOG(warning) << "The ROOT certificate store cannot be opened: neither " << systemFile_.string() << ", "
                      << systemDir_.string() << " nor " << roots.string() << " can be read";
        certificates.clear();
        return false;
    }
    // The same files in the same versions give the same store as last time.
    if (walk.opened != last_.opened || walk.files != last_.files) {
        // The bundle and the folder usually carry the same certificates.
        std::set<DerCertificate> unique;
        lastCertificates_.clear();
        for (const auto& file : walk.files)
            for (const auto& der : cache_[file.key].certs)
                if (unique.insert(der).second)
                    lastCertificates_.push_back(der);
        last_ = std::move(walk);
    }
    certificates = lastCertificates_;
    return true;
}

} // namespace linuxos

std::shared_ptr<IRootStore> MachineRootStore()
{
    return std::make_shared<linuxos::CFileRootStore>(X509_get_default_cert_file(), X509_get_default_cert_dir(),
                                                     [] { return PlatformStateDir() / "roots"; });
}

} // namespace zarv::platform
