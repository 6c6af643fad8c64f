/*
 * Tests the file-based trust anchor store. It merges a bundle file, a system certificate folder
 * and a roots folder returned by a callback into one list of DER certificates. Once per suite, the
 * fixture turns three test PKI certificates into PEM text and DER bytes with OpenSSL directly, so
 * expected values never depend on the store's own parsing. Each test writes files into a temporary
 * folder, builds a store, and checks the list Read fills and the warnings the log recorder caught.
 */
#include "platform/linux/FileRootStore.h"

#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using zarv::platform::DerCertificate;
using zarv::platform::linuxos::CertificatesInFile;
using zarv::platform::linuxos::CFileRootStore;

namespace {

// Three distinct certificates from the test PKI, as PEM text and as DER.
class RootStoreTest : public ::testing::Test {
protected:
    // If the test PKI names a reason it is unavailable, or any conversion fails, the vectors hold
    // fewer than three entries and SetUp skips every test.
    static void SetUpTestSuite()
    {
        if (!zarv::test::TestPki::Unavailable().empty())
            return;
        zarv::test::TestPki pki;
        for (const auto& file : {pki.CaCert(), pki.ServerCert(), pki.UntrustedCert()}) {
            const std::string pem = zarv::test::ReadFileText(file);
            // DER through OpenSSL's own decoder, independent of the store's reading.
            BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            if (cert == nullptr)
                return;
            unsigned char* der = nullptr;
            // Given a null output pointer, i2d_X509 allocates the DER buffer itself and returns
            // its length; the bytes are copied into a string and the buffer released with
            // OPENSSL_free.
            const int len = i2d_X509(cert, &der);
            X509_free(cert);
            if (len <= 0)
                return;
            pems_.push_back(pem);
            ders_.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
            OPENSSL_free(der);
        }
    }
    static void TearDownTestSuite()
    {
        pems_.clear();
        ders_.clear();
    }
    void SetUp() override
    {
        // Three entries means every conversion above succeeded.
        if (ders_.size() != 3)
            GTEST_SKIP() << "no test certificates: " << zarv::test::TestPki::Unavailable();
    }

    // Turns the stored DER string into the store's certificate type so it compares directly with
    // what Read produced.
    static DerCertificate Der(int i) { return DerCertificate(ders_[i].begin(), ders_[i].end()); }

    CFileRootStore Store(const std::filesystem::path& file, const std::filesystem::path& dir,
                         const std::filesystem::path& roots)
    {
        // The roots folder is supplied through a callback; the lambda captures roots by value, so
        // the path stays valid after Store returns.
        return CFileRootStore(file, dir, [roots] { return roots; });
    }

    static inline std::vector<std::string> pems_;
    static inline std::vector<std::string> ders_;
    zarv::test::TempDir tmp;
    zarv::test::LogRecorder log;
};

bool Has(const std::vector<DerCertificate>& v, const DerCertificate& c)
{
    return std::find(v.begin(), v.end(), c) != v.end();
}

} // namespace

TEST_F(RootStoreTest, RootsFolderTakesPemAndDerAndSkipsFilesWithoutCertificate)
{
    const auto roots = tmp / "roots";
    std::filesystem::create_directories(roots);
    zarv::test::WriteFileText(roots / "two.pem", "comment line\n" + pems_[0] + pems_[1]);
    zarv::test::WriteFileText(roots / "ca.der", ders_[2]);
    zarv::test::WriteFileText(roots / "notes.txt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    zarv::test::WriteFileText(roots / "empty", "");
    zarv::test::WriteFileText(roots / "truncated.der", ders_[2].substr(0, ders_[2].size() - 1));

    // certs starts with a dummy entry, and the count of 3 afterwards shows Read replaces the list
    // rather than appending to it.
    std::vector<DerCertificate> certs{DerCertificate{1, 2, 3}};
    // Neither the bundle nor the system folder exists, so the roots folder supplies everything:
    // two PEM blocks after a stray text line, and one DER file.
    ASSERT_TRUE(Store(tmp / "no-bundle", tmp / "no-dir", roots).Read(certs));
    EXPECT_EQ(certs.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Has(certs, Der(i))) << i;
    // Each roots-folder file that yields no certificate gets a warning naming its path: a PEM
    // block with a bogus body, an empty file, and DER cut short by one byte.
    for (const char* name : {"notes.txt", "empty", "truncated.der"})
        EXPECT_TRUE(log.Contains(zarv::log::warning, "Trust anchor file skipped, it holds no certificate: "
                                     + (roots / name).string()))
            << name;
}

TEST_F(RootStoreTest, OpensWhenEitherSourceIsReadable)
{
    const auto bundle = tmp / "bundle.pem";
    zarv::test::WriteFileText(bundle, pems_[0] + pems_[1]);
    const auto sysDir = tmp / "certs";
    std::filesystem::create_directories(sysDir);
    zarv::test::WriteFileText(sysDir / "one.pem", pems_[1]);
    std::filesystem::create_symlink("one.pem", sysDir / "abcd1234.0");
    zarv::test::WriteFileText(sysDir / "README", "not a certificate");
    const auto roots = tmp / "roots";
    std::filesystem::create_directories(roots);

    // Each row gives the bundle, system folder and roots folder paths, whether Read reports
    // success, and how many certificates it yields.
    struct Row {
        std::filesystem::path file, dir, roots;
        bool opens;
        size_t count;
    } rows[] = {
        {bundle, sysDir, tmp / "missing", true, 2}, // the folder repeats the bundle: each once
        {tmp / "missing", sysDir, tmp / "missing", true, 1},
        {tmp / "missing", tmp / "missing", roots, true, 0}, // an empty store still opens
        {tmp / "missing", tmp / "missing", tmp / "missing", false, 0},
        {tmp.path(), bundle, tmp / "missing", false, 0}, // a folder as the file and a file as the folder
    };
    // The system folder holds one.pem, a hash-named link to it and a README; row two yields one
    // certificate, so the linked copy is not counted twice.
    for (const auto& r : rows) {
        std::vector<DerCertificate> certs;
        EXPECT_EQ(Store(r.file, r.dir, r.roots).Read(certs), r.opens) << r.file << " " << r.dir << " " << r.roots;
        EXPECT_EQ(certs.size(), r.count) << r.file << " " << r.dir << " " << r.roots;
    }
    // Non-certificates in the system folder are expected there.
    EXPECT_FALSE(log.ContainsPrefix("Trust anchor file skipped"));
}

// ScratchRoot redirects the machine root, and MachineRootStore reads the roots folder beneath it.
// The second Read sees a file added after the first, so the folder is read again on each call.
TEST_F(RootStoreTest, MachineStoreReadsTheRootsFolderOfTheCurrentMachineRoot)
{
    zarv::test::ScratchRoot root;
    zarv::test::WriteFileText(root.path() / "var/lib/zarv-platform/roots/ca.der", ders_[0]);
    auto store = zarv::platform::MachineRootStore();
    std::vector<DerCertificate> certs;
    ASSERT_TRUE(store->Read(certs));
    EXPECT_TRUE(Has(certs, Der(0)));
    EXPECT_FALSE(Has(certs, Der(1)));

    zarv::test::WriteFileText(root.path() / "var/lib/zarv-platform/roots/other.pem", pems_[1]);
    ASSERT_TRUE(store->Read(certs));
    EXPECT_TRUE(Has(certs, Der(1)));
}

TEST_F(RootStoreTest, ContentWithoutCertificateGivesNone)
{
    // None of these contents holds a complete certificate: empty text, plain text, a lone DER
    // sequence byte, a PEM header without an end, and a four-byte DER prefix whose stated length
    // runs past the data.
    for (const std::string& content : {std::string(), std::string("garbage"), std::string(1, '\x30'),
                                      std::string("-----BEGIN CERTIFICATE-----\n"), std::string("\x30\x82\xff\xff", 4)})
        EXPECT_TRUE(CertificatesInFile(content).empty()) << content;
}
