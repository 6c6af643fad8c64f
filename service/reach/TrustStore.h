#pragma once
// The OpenSSL certificate store built from the "ROOT" store's certificates. Decoding a system's
// worth of certificates takes far longer than a TLS exchange, so the store built last is reused
// for as long as the ROOT store reads the same. Safe from any thread.
#include "platform/RootStore.h"

#include <memory>
#include <mutex>
#include <vector>

typedef struct x509_store_st X509_STORE;

class CTrustStore {
public:
    explicit CTrustStore(std::shared_ptr<zarv::platform::IRootStore> roots);
    ~CTrustStore();
    CTrustStore(const CTrustStore&) = delete;
    CTrustStore& operator=(const CTrustStore&) = delete;

    // Reads the ROOT store and returns a store of its certificates with a reference for the
    // caller; an empty store when the ROOT store cannot be opened (nothing then verifies).
    // Null only when memory runs out.
    X509_STORE* Acquire();

private:
    std::shared_ptr<zarv::platform::IRootStore> roots_;
    std::mutex mutex_; // guards the two below
    std::vector<zarv::platform::DerCertificate> certificates_;
    X509_STORE* store_ = nullptr;
};
