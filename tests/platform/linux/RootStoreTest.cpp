#include "platform/linux/FileRootStore.h"

#include "support/LogRecorder.h"
#include "support/ScratchRoot.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using zarv::platform::DerCertificate;
using zarv::platform::linuxos::CertificatesInFile;
using zarv::platform::linuxos::CFileRootStore;

namespace {

// Three self-signed certificates made once with the openssl tool, as PEM text.
class RootStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::system("command -v openssl >/dev/null 2>&1") != 0)
            return;
        for (int i = 0; i < 3; ++i) {
            const auto key = (*dir_) / ("k" + std::to_string(i));
            const auto pem = (*dir_) / ("c" + std::to_string(i) + ".pem");
            const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                    " -subj /CN=root" + std::to_string(i) + " -keyout '" + key.string() + "' -out '"
                + pem.string() + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0)
                return;
            pems_.push_back(zarv::test::ReadFile(pem));
            const auto der = (*dir_) / ("c" + std::to_string(i) + ".der");
            const std::string toDer = "openssl x509 -in '" + pem.string() + "' -outform DER -out '" + der.string() + "'";
            if (std::system(toDer.c_str()) != 0)
                return;
            ders_.push_back(zarv::test::ReadFile(der));
        }
    }
    static void TearDownTestSuite()
    {
        pems_.clear();
        ders_.clear();
    }
    void SetUp() override
    {
        if (ders_.size() != 3)
            GTEST_SKIP() << "the openssl tool could not make test certificates";
    }

    static DerCertificate Der(int i) { return DerCertificate(ders_[i].begin(), ders_[i].end()); }

    CFileRootStore Store(const std::filesystem::path& file, const std::filesystem::path& dir,
                         const std::filesystem::path& roots)
    {
        return CFileRootStore(file, dir, [roots] { return roots; });
    }

    static inline std::unique_ptr<zarv::test::TempDir> dir_ = std::make_unique<zarv::test::TempDir>();
    static inline std::vector<std::string> pems_;
    static inline std::vector<std::string> ders_;
    zarv::test::TempDir tmp;
    zarv::testing::LogRecorder log;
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
    zarv::test::WriteFile(roots / "two.pem", "comment line\n" + pems_[0] + pems_[1]);
    zarv::test::WriteFile(roots / "ca.der", ders_[2]);
    zarv::test::WriteFile(roots / "notes.txt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    zarv::test::WriteFile(roots / "empty", "");
    zarv::test::WriteFile(roots / "truncated.der", ders_[2].substr(0, ders_[2].size() - 1));

    std::vector<DerCertificate> certs{DerCertificate{1, 2, 3}};
    ASSERT_TRUE(Store(tmp / "no-bundle", tmp / "no-dir", roots).Read(certs));
    EXPECT_EQ(certs.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Has(certs, Der(i))) << i;
    for (const char* name : {"notes.txt", "empty", "truncated.der"})
        EXPECT_TRUE(log.Contains(zarv::log::warning, "Trust anchor file skipped, it holds no certificate: "
                                     + (roots / name).string()))
            << name;
}

TEST_F(RootStoreTest, OpensWhenEitherSourceIsReadable)
{
    const auto bundle = tmp / "bundle.pem";
    zarv::test::WriteFile(bundle, pems_[0] + pems_[1]);
    const auto sysDir = tmp / "certs";
    std::filesystem::create_directories(sysDir);
    zarv::test::WriteFile(sysDir / "one.pem", pems_[1]);
    std::filesystem::create_symlink("one.pem", sysDir / "abcd1234.0");
    zarv::test::WriteFile(sysDir / "README", "not a certificate");
    const auto roots = tmp / "roots";
    std::filesystem::create_directories(roots);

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
    for (const auto& r : rows) {
        std::vector<DerCertificate> certs;
        EXPECT_EQ(Store(r.file, r.dir, r.roots).Read(certs), r.opens) << r.file << " " << r.dir << " " << r.roots;
        EXPECT_EQ(certs.size(), r.count) << r.file << " " << r.dir << " " << r.roots;
    }
    // Non-certificates in the system folder are expected there.
    EXPECT_FALSE(log.ContainsPrefix("Trust anchor file skipped"));
}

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
    for (const std::string& content : {std::string(), std::string("garbage"), std::string(1, '\x30'),
                                      std::string("-----BEGIN CERTIFICATE-----\n"), std::string("\x30\x82\xff\xff", 4)})
        EXPECT_TRUE(CertificatesInFile(content).empty()) << content;
}
