#pragma once
// A scratch machine for the real certutil: a machine root with the product's "ca.der" (made
// with openssl, readable by everyone), the unprivileged account `nobody` with its home and
// Firefox folder below the root, and the deployment record for that user with the system's
// certutil. Needs root; `skip` says why it cannot be made here. Use from one thread.
#include "platform/Users.h"
#include "service/provision/CertificateDeployment.h"
#include "support/ScratchRoot.h"

#include <filesystem>
#include <string>

namespace zarv::test {

// A file with `text`, owned by the user. False when it cannot be written or given away.
bool WriteFileAs(const std::filesystem::path& p, const std::string& text, const zarv::platform::UserAccount& user);
// The folder and its parents up to the user's home, made and owned by the user.
bool MakeFoldersAs(const std::filesystem::path& p, const zarv::platform::UserAccount& user);
// certutil -L of one database ("sql:<folder>" or "dbm:<folder>"), run as the user.
std::string CertutilList(const std::string& certutil, const std::string& db, const zarv::platform::UserAccount& user);
// Whether a listing holds "Ostrel Cloud" with the trust "CT,,".
bool HasOstrelCloud(const std::string& listing);

struct CertMachine {
    ScratchRoot root;
    zarv::platform::UserAccount nobody;
    CertificateDeployment record;
    std::filesystem::path firefox; // the folder of the user's profile list
    std::string skip;

    CertMachine();
};

} // namespace zarv::test
