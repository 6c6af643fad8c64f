#pragma once
// The "ROOT" store made of certificate files: the system CA store (a bundle file and a folder)
// plus the product's own roots folder. A source that cannot be read is left out; the store
// cannot be opened only when no source can be read. Safe from any thread (reads are serialized).
#include "platform/RootStore.h"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <utility>
#include <string>

namespace zarv::platform::linuxos {

class CFileRootStore : public IRootStore {
public:
    // `rootsDir` is asked on every Read, so a changed machine root takes effect at once.
    CFileRootStore(std::filesystem::path systemFile, std::filesystem::path systemDir,
                   std::function<std::filesystem::path()> rootsDir);

    bool Read(std::vector<DerCertificate>& certificates) override;

private:
    using FileKey = std::pair<dev_t, ino_t>;
    // One file version as a read found it.
    struct FileVersion {
        FileKey key;
        off_t size;
        int64_t mtime;
        bool operator==(const FileVersion& o) const { return key == o.key && size == o.size && mtime == o.mtime; }
        bool operator!=(const FileVersion& o) const { return !(*this == o); }
    };
    // What one read walked through: each file once, in order.
    struct Walk {
        std::set<FileKey> seen;
        std::vector<FileVersion> files;
        bool opened = false;
    };
    struct CachedFile {
        off_t size;
        int64_t mtime;
        std::vector<DerCertificate> certs;
    };
    // False when `path` is not a regular file that can be examined.
    bool AddFile(const std::filesystem::path& path, bool warnOnEmpty, Walk& walk);
    // False when the folder cannot be listed.
    bool AddFolder(const std::filesystem::path& dir, bool warnOnEmpty, Walk& walk);

    std::filesystem::path systemFile_;
    std::filesystem::path systemDir_;
    std::function<std::filesystem::path()> rootsDir_;
    std::mutex cacheMutex_; // guards the three below
    std::map<FileKey, CachedFile> cache_; // certificates per file version, so unchanged files are not read again
    Walk last_;                           // the files of the last read that built lastCertificates_
    std::vector<DerCertificate> lastCertificates_;
};

// The certificates of one file's content, PEM (any number) or a single DER certificate, DER
// each; empty when the content holds none. Only their DER shape is checked: decoding them all
// on every read would cost more than the exchange they secure. Pure.
std::vector<DerCertificate> CertificatesInFile(const std::string& content);

} // namespace zarv::platform::linuxos
