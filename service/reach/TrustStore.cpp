/*
 * Builds and caches an OpenSSL certificate store from the DER certificates the ROOT store returns,
 * so that TLS verification can reuse it. Each call to Acquire reads the ROOT store again and
 * rebuilds the cached store only when that read differs from the previous one. The certificates
 * and the store are held together under one mutex.
 */
#include "service/reach/TrustStore.h"

#include "common/config/Logging.h"

#include <openssl/err.h>
#include <openssl/x509.h>

// A null root source is allowed: Acquire then treats the ROOT store as unopenable.
CTrustStore::CTrustStore(std::shared_ptr<zarv::platform::IRootStore> roots) : roots_(std::move(roots)) {}

CTrustStore::~CTrustStore()
{
    // Releases only this object's reference; callers release the references Acquire gave them.
    X509_STORE_free(store_);
}

X509_STORE* CTrustStore::Acquire()
{
    std::vector<zarv::platform::DerCertificate> certs;
    // The slow read runs before the lock is taken; a failed read leaves `certs` empty, so the
    // result is an empty store.
    const bool opened = roots_ && roots_->Read(certs);
    if (!opened)
        ZLOG(warning) << "TLS has no trust anchors: the ROOT certificate store cannot be opened";

    std::lock_guard<std::mutex> g(mutex_);
    // Rebuilding replaces a non-empty cache too, so a ROOT store that stops opening yields an
    // empty store.
    if (store_ == nullptr || certs != certificates_) {
        X509_STORE* fresh = X509_STORE_new();
        // The previous store and cached list stay untouched here.
        if (fresh == nullptr)
            return nullptr;
        size_t unusable = 0;
        for (const auto& der : certs) {
            const unsigned char* p = der.data();
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (cert == nullptr || X509_STORE_add_cert(fresh, cert) != 1)
                ++unusable;
            // X509_STORE_add_cert keeps its own reference, and a null `cert` frees nothing.
            X509_free(cert);
        }
        // Drops decode and duplicate errors so later OpenSSL calls on this thread do not report
        // them.
        ERR_clear_error();
        if (unusable > 0)
            ZLOG(warning) << "TLS trust anchors: " << unusable << " certificates of the ROOT store cannot be used";
        X509_STORE_free(store_);
        store_ = fresh;
        certificates_ = std::move(certs);
    }
    // The caller's reference; it must be freed with X509_STORE_free.
    X509_STORE_up_ref(store_);
    return store_;
}
