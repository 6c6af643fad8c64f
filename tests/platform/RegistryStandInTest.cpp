/*
 * Exercises CRegistryStandIn, which keeps registry keys as folders under a hive folder and each
 * value as a file in its key's folder, e.g. "DnsBackup.v". Each test gets its own hive inside a
 * ScratchRoot; several objects over one hive see the same values because all state lives in the
 * files. Covers the more-data sizing protocol, access rights, deletion rules, name checks and
 * escaping, and writes that a SIGKILL cannot tear.
 */
#include "platform/standin/RegistryStandIn.h"
#include "platform/WinError.h"
#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace zarv::platform;
using zarv::platform::standin::CRegistryStandIn;
namespace fs = std::filesystem;

namespace {

// A nested path; one CreateKey makes all of its levels, as the first test creates it without its
// parents.
const std::wstring kKey = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{0A1B2C3D-0000-4000-8000-00000000ABCD}";

class RegistryStandInTest : public ::testing::Test {
protected:
    zarv::test::ScratchRoot root;
    fs::path hive = root.path() / "registry";
    // Members are built in declaration order, so root and hive exist before the registry is made
    // over them.
    CRegistryStandIn registry{hive};

    // On failure the mismatch is recorded and a null key comes back, which callers check with
    // ASSERT_TRUE or by dereferencing.
    std::unique_ptr<IRegistryKey> Create(const std::wstring& path, RegAccess access = RegAccess::ReadWrite)
    {
        std::unique_ptr<IRegistryKey> key;
        EXPECT_EQ(registry.CreateKey(path, access, key), kErrorSuccess);
        return key;
    }

    static uint32_t Read(IRegistryKey& key, const std::wstring& name, std::wstring& out)
    {
        return QueryString(key, name, out);
    }
};

TEST_F(RegistryStandInTest, StringValuesRoundTripWithTheMoreDataProtocol)
{
    auto key = Create(kKey);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->SetString(L"NameServer", L"8.8.8.8,8.8.4.4"), kErrorSuccess);

    uint32_t size = 0;
    EXPECT_EQ(key->GetString(L"NameServer", nullptr, size), kErrorMoreData);
    // Sizes count wide characters, not bytes: 15 characters plus the zero give 16, and a null
    // buffer with size 0 only asks for that number.
    EXPECT_EQ(size, 16u); // 15 characters and the terminating zero
    std::wstring small(4, L'x');
    size = 4;
    EXPECT_EQ(key->GetString(L"NameServer", small.data(), size), kErrorMoreData);
    EXPECT_EQ(small, L"xxxx") << "a refused read leaves the buffer alone";
    // The buffer must hold the terminating zero too, which the read writes into the last slot.
    std::wstring exact(16, L'x');
    size = 16;
    ASSERT_EQ(key->GetString(L"NameServer", exact.data(), size), kErrorSuccess);
    EXPECT_EQ(exact, std::wstring(L"8.8.8.8,8.8.4.4") + L'\0');

    // An empty string is a value (a DHCP adapter's backup), different from no value.
    ASSERT_EQ(key->SetString(L"DnsBackup", L""), kErrorSuccess);
    std::wstring text = L"junk";
    EXPECT_EQ(Read(*key, L"DnsBackup", text), kErrorSuccess);
    EXPECT_EQ(text, L"");
    // An absent value gives kErrorFileNotFound, unlike the empty DnsBackup just above, which reads
    // as success.
    EXPECT_EQ(Read(*key, L"Missing", text), kErrorFileNotFound);

    // Non-ASCII survives, and a second registry object over the same folder sees the values.
    ASSERT_EQ(key->SetString(L"Comment", L"R\u00e9seau \u0410"), kErrorSuccess);
    // A second object over the same hive reads what the first wrote.
    CRegistryStandIn again(hive);
    std::unique_ptr<IRegistryKey> reopened;
    ASSERT_EQ(again.OpenKey(kKey, RegAccess::Read, reopened), kErrorSuccess);
    EXPECT_EQ(Read(*reopened, L"Comment", text), kErrorSuccess);
    EXPECT_EQ(text, L"R\u00e9seau \u0410");
}

TEST_F(RegistryStandInTest, OpenAccessAndDeletionResults)
{
    std::unique_ptr<IRegistryKey> key;
    // OpenKey never creates a key; only CreateKey does.
    EXPECT_EQ(registry.OpenKey(kKey, RegAccess::Read, key), kErrorFileNotFound);
    auto writer = Create(kKey, RegAccess::Write);
    std::wstring text;
    // Rights follow the access the key was opened with: a write-only key cannot read, and a
    // read-only key cannot set or delete.
    EXPECT_EQ(Read(*writer, L"NameServer", text), kErrorAccessDenied);
    ASSERT_EQ(registry.OpenKey(kKey, RegAccess::Read, key), kErrorSuccess);
    EXPECT_EQ(key->SetString(L"NameServer", L"1.1.1.1"), kErrorAccessDenied);
    EXPECT_EQ(key->DeleteValue(L"NameServer"), kErrorAccessDenied);

    // Deleting an absent value fails even with write access.
    EXPECT_EQ(writer->DeleteValue(L"DnsBackup"), kErrorFileNotFound);
    ASSERT_EQ(writer->SetString(L"DnsBackup", L"x"), kErrorSuccess);
    EXPECT_EQ(writer->DeleteValue(L"DnsBackup"), kErrorSuccess);
    EXPECT_EQ(Read(*key, L"DnsBackup", text), kErrorFileNotFound);

    // Subkeys: a key with subkeys is refused, a leaf goes with its values.
    auto parent = Create(L"SOFTWARE\\Zarv");
    auto child = Create(L"SOFTWARE\\Zarv\\Child");
    Create(L"SOFTWARE\\Zarv\\Child\\Grandchild");
    ASSERT_EQ(child->SetString(L"v", L"1"), kErrorSuccess);
    // A key that still has a subkey cannot be deleted.
    EXPECT_EQ(parent->DeleteSubkey(L"Child"), kErrorAccessDenied);
    EXPECT_EQ(child->DeleteSubkey(L"Grandchild"), kErrorSuccess);
    EXPECT_EQ(parent->DeleteSubkey(L"Child"), kErrorSuccess);
    EXPECT_EQ(parent->DeleteSubkey(L"Child"), kErrorFileNotFound);
    EXPECT_EQ(registry.OpenKey(L"SOFTWARE\\Zarv\\Child", RegAccess::Read, key), kErrorFileNotFound);
    // A handle to a key deleted elsewhere now reports kErrorKeyDeleted.
    EXPECT_EQ(child->SetString(L"v", L"2"), kErrorKeyDeleted);
    EXPECT_EQ(fs::directory_iterator(hive / "SOFTWARE" / "Zarv"), fs::directory_iterator()) << "nothing left behind";
}

TEST_F(RegistryStandInTest, NamesNeverLeaveTheirKeyFolder)
{
    // Refused: dot components, an empty component, a forward slash, an embedded zero and a leading
    // backslash. The size is printed because the string holding a zero does not print usefully.
    const std::wstring refusedKeys[] = {L"..", L".", L"A\\..\\B", L"A\\\\B", L"A/B", std::wstring(L"A\0B", 3), L"\\A"};
    for (const auto& path : refusedKeys) {
        std::unique_ptr<IRegistryKey> key;
        EXPECT_EQ(registry.CreateKey(path, RegAccess::ReadWrite, key), kErrorInvalidParameter) << path.size();
        EXPECT_FALSE(key);
    }
    auto key = Create(L"K");
    // A value name may not contain a slash or a zero; a backslash is allowed, as the list below
    // shows.
    const std::wstring refusedValues[] = {L"a/b", L"../../x", std::wstring(L"a\0", 2)};
    for (const auto& name : refusedValues)
        EXPECT_EQ(key->SetString(name, L"x"), kErrorInvalidParameter);

    // Odd but legal names are escaped: they stay inside the key, and distinct names stay distinct.
    const std::wstring odd[] = {L"", L"..", L".", L"a.v", L"a", L"%41", L"A", L"back\\slash", L"sp ace", L"\u00e9"};
    for (const auto& name : odd)
        ASSERT_EQ(key->SetString(name, L"<" + name + L">"), kErrorSuccess);
    for (const auto& name : odd) {
        std::wstring text;
        ASSERT_EQ(Read(*key, name, text), kErrorSuccess);
        EXPECT_EQ(text, L"<" + name + L">");
    }
    // Every file must sit directly in hive/K, one per name: 10 files for 10 names.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(hive)) {
        if (e.is_regular_file()) {
            ++files;
            EXPECT_EQ(e.path().parent_path(), hive / "K");
        }
    }
    EXPECT_EQ(files, std::size(odd));
}

// A writer killed at any point leaves the old or the new value, never a torn one, and no
// temporary file ever shows up as a value.
TEST_F(RegistryStandInTest, KilledWriterNeverLeavesATornValue)
{
    // Large values make each write slow enough to be interrupted part way through.
    const std::wstring oldValue(100000, L'o');
    const std::wstring newValue(150000, L'n');
    auto key = Create(kKey);
    ASSERT_EQ(key->SetString(L"DnsBackup", oldValue), kErrorSuccess);

    for (int round = 0; round < 5; ++round) {
        // The child writes old and new values in turn forever, so SIGKILL is the only way it ends;
        // if it cannot open the key it exits with 1, which the WIFSIGNALED check reports.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CRegistryStandIn child(hive);
            std::unique_ptr<IRegistryKey> k;
            if (child.OpenKey(kKey, RegAccess::Write, k) != kErrorSuccess)
                ::_exit(1);
            for (unsigned i = 0;; ++i)
                k->SetString(L"DnsBackup", (i % 2) ? oldValue : newValue);
        }
        // Read concurrently with the writer, then kill it at an arbitrary point.
        for (int i = 0; i < 50 + round * 37; ++i) {
            std::wstring text;
            ASSERT_EQ(Read(*key, L"DnsBackup", text), kErrorSuccess);
            ASSERT_TRUE(text == oldValue || text == newValue) << "torn value of length " << text.size();
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended early with status " << status;

        CRegistryStandIn after(hive);
        std::unique_ptr<IRegistryKey> k;
        ASSERT_EQ(after.OpenKey(kKey, RegAccess::Read, k), kErrorSuccess);
        std::wstring text;
        ASSERT_EQ(Read(*k, L"DnsBackup", text), kErrorSuccess);
        EXPECT_TRUE(text == oldValue || text == newValue) << "torn value of length " << text.size();
        // Leftovers of the interrupted write may exist, but never under a value's name.
        auto folder = registry.KeyFolder(kKey);
        ASSERT_TRUE(folder);
        for (const auto& e : fs::directory_iterator(*folder)) {
            const std::string name = e.path().filename().string();
            // A leftover has more than one dot in its name, which this check takes as never naming
            // a value.
            if (name != "DnsBackup.v") {
                EXPECT_NE(name.find('.'), name.rfind('.')) << name << " looks like a value";
            }
        }
        // Creating the key again, as listing its adapter does, clears them away.
        Create(kKey, RegAccess::Read);
        for (const auto& e : fs::directory_iterator(*folder))
            EXPECT_EQ(e.path().filename().string(), "DnsBackup.v") << "left behind by the killed writer";
    }
}

} // namespace
