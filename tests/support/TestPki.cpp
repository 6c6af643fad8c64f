/*
 * Builds the test certificates by running the openssl command-line tool, each step through
 * RunLimited with a one-minute limit; any failed step becomes a runtime_error that names the
 * command. The constructor makes both CAs first, because MakeServer signs with a CA's key and
 * certificate files. It then makes the three server certificates and a DER copy of the trusted CA.
 * Every file goes into the TempDir's folder under a name built from its role, which is how the
 * header's accessors find it.
 */
#include "support/TestPki.h"

#include "support/RunLimited.h"
#include "support/TestFiles.h"

#include <arpa/inet.h>

#include <random>
#include <stdexcept>

namespace zarv::test {

namespace fs = std::filesystem;

namespace {

constexpr int kToolLimitMs = 60000;

// args is taken by value so the program name can be put in front; the error joins the whole
// command line with the exit code, the problem text and the tool's error output.
void Openssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    const auto r = zarv::test::RunLimited(args, kToolLimitMs);
    if (!r.Succeeded()) {
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        throw std::runtime_error("TestPki: " + line + "ended with " + std::to_string(r.exitCode) + ": " + r.problem +
                                 r.errorOutput);
    }
}

std::string Serial()
{
    std::random_device rd;
    // A random positive serial: one random value shifted left 20 bits in 64-bit arithmetic, plus
    // another below 1000000, plus 1 so it is never zero.
    return std::to_string(1 + (static_cast<uint64_t>(rd()) << 20) + rd() % 1000000);
}

} // namespace

std::string TestPki::Unavailable()
{
    if (!zarv::test::RunLimited({"openssl", "version"}, kToolLimitMs).Succeeded())
        return "the openssl tool is not installed (scripts/setup installs it)";
    return {};
}

// dir_ is initialized from temp_, which works only because temp_ is declared before dir_ in the
// class.
TestPki::TestPki(std::vector<std::string> serverNames) : dir_(temp_.path())
{
    MakeCa("ca", "Zarv Test CA");
    MakeCa("other-ca", "Zarv Untrusted CA");
    MakeServer("server", "ca", serverNames);
    // Signed by the trusted CA but for reserved names that differ from the test's, so only the
    // name check can reject it.
    MakeServer("wrong-name", "ca", {"wrong.invalid", "192.0.2.254"});
    MakeServer("untrusted", "other-ca", serverNames);
    Openssl({"x509", "-in", CaCert().string(), "-outform", "DER", "-out", CaDer().string()});
}

void TestPki::MakeCa(const std::string& name, const std::string& cn) const
{
    const fs::path conf = dir_ / (name + ".cnf");
    // Marks the certificate as a CA allowed to sign certificates and CRLs; prompt = no makes req
    // take the subject from [dn] without asking.
    WriteFileText(conf, "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3_ca\n[dn]\nCN = " + cn +
                        "\n[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                        "subjectKeyIdentifier = hash\n");
    // A self-signed certificate with an unencrypted P-256 key, valid for three days.
    Openssl({"req", "-x509", "-config", conf.string(), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", (dir_ / (name + ".key")).string(), "-out", (dir_ / (name + ".pem")).string(),
             "-days", "3", "-set_serial", Serial()});
}

void TestPki::MakeServer(const std::string& name, const std::string& ca, const std::vector<std::string>& names) const
{
    std::string san;
    for (const auto& n : names) {
        in_addr a{};
        san += (san.empty() ? "" : ",") + std::string(::inet_pton(AF_INET, n.c_str(), &a) == 1 ? "IP:" : "DNS:") + n;
    }
    const fs::path ext = dir_ / (name + ".ext");
    WriteFileText(ext, "[v3]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                   "extendedKeyUsage = serverAuth\nsubjectAltName = " +
                       san + "\n");
    const std::string key = (dir_ / (name + ".key")).string();
    const std::string csr = (dir_ / (name + ".csr")).string();
    // The subject CN is the first name, so names must not be empty.
    Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
             "-out", csr, "-subj", "/CN=" + names.front()});
    // Signs the request with the chosen CA and applies the [v3] section of the ext file, which
    // holds the SAN list.
    Openssl({"x509", "-req", "-in", csr, "-CA", (dir_ / (ca + ".pem")).string(), "-CAkey",
             (dir_ / (ca + ".key")).string(), "-set_serial", Serial(), "-days", "3", "-extfile", ext.string(),
             "-extensions", "v3", "-out", (dir_ / (name + ".pem")).string()});
}

fs::path TestPki::InstallCa(const fs::path& root) const
{
    const fs::path folder = root / "var" / "lib" / "zarv-platform" / "roots";
    fs::create_directories(folder);
    const fs::path target = folder / "zarv-test-ca.pem";
    // An earlier copy is overwritten, so installing twice into the same root does not fail.
    fs::copy_file(CaCert(), target, fs::copy_options::overwrite_existing);
    return target;
}

} // namespace zarv::test
