#pragma once
// The machine's trust anchors for TLS, the "ROOT" certificate store. Safe from any thread.
#include <memory>
#include <vector>

namespace zarv::platform {

using DerCertificate = std::vector<unsigned char>;

class IRootStore {
public:
    virtual ~IRootStore() = default;
    // Replaces `certificates` with every certificate of the store, DER-encoded, each once.
    // False when the store cannot be opened (nothing usable to read at all).
    virtual bool Read(std::vector<DerCertificate>& certificates) = 0;
};

// The machine's "ROOT" store, read afresh on every Read.
std::shared_ptr<IRootStore> MachineRootStore();

} // namespace zarv::platform
