#pragma once
// Certificates for TLS tests, made with the `openssl` tool into a scratch folder when the object
// is created: a test CA; a server certificate it signed for the given names (DNS names and IPv4
// addresses); one it signed for other names; and a server certificate for the right names from a
// CA nobody trusts. Keys are PEM files beside their certificates. Use from one thread.
#include "support/TempDir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zarv::test {

class TestPki {
public:
    // Why certificates cannot be made here (no `openssl` tool); empty when they can.
    static std::string Unavailable();

    // Throws std::runtime_error with the tool's complaint when a step fails.
    explicit TestPki(std::vector<std::string> serverNames = {"zarv.example", "127.0.0.1"});

    std::filesystem::path CaCert() const { return dir_ / "ca.pem"; }
    std::filesystem::path CaDer() const { return dir_ / "ca.der"; }
    std::filesystem::path ServerCert() const { return dir_ / "server.pem"; }
    std::filesystem::path ServerKey() const { return dir_ / "server.key"; }
    std::filesystem::path WrongNameCert() const { return dir_ / "wrong-name.pem"; }
    std::filesystem::path WrongNameKey() const { return dir_ / "wrong-name.key"; }
    std::filesystem::path UntrustedCert() const { return dir_ / "untrusted.pem"; }
    std::filesystem::path UntrustedKey() const { return dir_ / "untrusted.key"; }

    // Puts the CA (PEM) into <root>/var/lib/zarv-platform/roots/, the machine's extra trust anchors.
    std::filesystem::path InstallCa(const std::filesystem::path& root) const;

private:
    void MakeCa(const std::string& name, const std::string& cn) const;
    void MakeServer(const std::string& name, const std::string& ca, const std::vector<std::string>& names) const;

    TempDir temp_;
    std::filesystem::path dir_;
};

} // namespace zarv::test
