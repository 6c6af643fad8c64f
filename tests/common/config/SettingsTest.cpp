/*
 * Tests CSettings, which loads an INI file into a property tree of sections and keys, reads typed
 * values with normalisation and defaults, and saves the tree back, plus helpers that compare two
 * settings objects and match addresses against the bypass list. Each test works in a fresh
 * temporary folder; LoadText writes config.ini and loads it, then the test reads getters, inspects
 * GetTree, or saves and rereads the file. Failure cases check that a failed Load keeps the values
 * in force and a failed Save leaves the old file as it was. Two tests also cover debug logging and
 * concurrent reads while the tree is replaced.
 */
#include "common/config/Settings.h"

#include "common/config/Logging.h"

#include "support/TempDir.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using zarv::test::ReadFileText;
using zarv::test::TempDir;
using zarv::test::WriteFileText;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    std::filesystem::path ConfigPath() const { return dir / "config.ini"; }

    // Overwrites config.ini and loads it into a new object, which is returned even when Load
    // fails; the text is printed with a failed expectation. All calls share one path, so a later
    // call replaces the file an earlier object came from.
    CSettingsPtr LoadText(const std::string& text, bool expectOk = true)
    {
        WriteFileText(ConfigPath(), text);
        auto s = std::make_shared<CSettings>(ConfigPath().wstring());
        EXPECT_EQ(s->Load(false), expectOk) << text;
        return s;
    }

    TempDir dir;
};

TEST_F(SettingsTest, MissingFileLoadsDefaultsAndCreatesNothing)
{
    CSettings s(ConfigPath().wstring());
    // Load(true) on a missing file succeeds with defaults.
    ASSERT_TRUE(s.Load(true));
    EXPECT_EQ(s.GetInternetProbeTimeout(), 10u);
    EXPECT_EQ(s.GetInternetProbeInterval(), 5u);
    EXPECT_EQ(s.GetIPProbeTimeout(), 10u);
    EXPECT_EQ(s.GetIPProbeInterval(), 5u);
    EXPECT_EQ(s.GetCreateUserInterval(), 1u);
    EXPECT_EQ(s.GetTrayType(), 1u);
    EXPECT_EQ(s.GetRPCPort(), 0u);
    EXPECT_FALSE(s.IsStopUnbound());
    EXPECT_TRUE(s.IsTestMode());
    EXPECT_FALSE(s.IsForwardDomain());
    EXPECT_FALSE(s.IsLogDebug());
    EXPECT_EQ(s.GetLocationKey(), "");
    EXPECT_EQ(s.GetServerUrl(), "");
    EXPECT_EQ(s.GetDNSResolver(), "");
    EXPECT_EQ(s.GetDynamicForwardZones(), "");
    // Loading never writes: the missing file stays missing.
    EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
    // The load normalised the two time-outs into the tree.
    auto tree = s.GetTree();
    EXPECT_EQ(tree.get<std::string>("ApplicationSettings.InternetProbeTimeout"), "10");
    EXPECT_EQ(tree.get<std::string>("ApplicationSettings.IPProbeTimeout"), "10");
}

TEST_F(SettingsTest, NumbersAreNormalisedOrDefaultedOnRead)
{
    struct Case {
        const char* key;
        const char* value;
        std::function<unsigned(CSettings&)> get;
        unsigned expected;
    };
    const auto internetInterval = [](CSettings& s) { return s.GetInternetProbeInterval(); };
    const auto ipInterval = [](CSettings& s) { return s.GetIPProbeInterval(); };
    const auto internetTimeout = [](CSettings& s) { return s.GetInternetProbeTimeout(); };
    const auto ipTimeout = [](CSettings& s) { return s.GetIPProbeTimeout(); };
    const auto trayType = [](CSettings& s) { return s.GetTrayType(); };
    // The rows show the bounds: InternetProbeInterval below 3 falls back to 5 while
    // IPProbeInterval accepts 1; both timeouts accept 1 to 60 and turn 0 or 61 into 10; text that
    // is not a whole unsigned number gives the default; TrayType "1.5" gives its default 1.
    const Case cases[] = {
        {"InternetProbeInterval", "2", internetInterval, 5},
        {"InternetProbeInterval", "3", internetInterval, 3},
        {"IPProbeInterval", "1", ipInterval, 1},
        {"InternetProbeTimeout", "61", internetTimeout, 10},
        {"InternetProbeTimeout", "0", internetTimeout, 10},
        {"InternetProbeTimeout", "1", internetTimeout, 1},
        {"IPProbeTimeout", "60", ipTimeout, 60},
        {"IPProbeTimeout", "61", ipTimeout, 10},
        {"IPProbeTimeout", "0", ipTimeout, 10},
        {"IPProbeTimeout", "1", ipTimeout, 1},
        {"InternetProbeTimeout", "60", internetTimeout, 60},
        {"IPProbeTimeout", "abc", ipTimeout, 10},
        {"IPProbeInterval", "7x", ipInterval, 5},   // trailing characters do not convert
        {"IPProbeInterval", "", ipInterval, 5},
        {"IPProbeInterval", "-1", ipInterval, 5},  // negative numbers are not unsigned ones
        {"InternetProbeInterval", "-4", internetInterval, 5},
        {"TrayType", "2", trayType, 2},
        {"TrayType", "1.5", trayType, 1},
    };
    for (const auto& c : cases) {
        // Each case is a one-key file, so every other value stays at its default.
        auto s = LoadText(std::string("[ApplicationSettings]\n") + c.key + "=" + c.value + "\n");
        EXPECT_EQ(c.get(*s), c.expected) << c.key << "=" << c.value;
    }
}

TEST_F(SettingsTest, BooleansReadOneZeroTrueFalse)
{
    struct Case { const char* line; bool expected; };
    const Case cases[] = {
        {"", true}, {"TestMode=0", false}, {"TestMode=false", false},
        {"TestMode=1", true}, {"TestMode=true", true}, {"TestMode=yes", true},
    };
    for (const auto& c : cases) {
        // The X=1 line keeps the section non-empty when the case line is empty, since a section
        // with no keys is dropped on reading.
        auto s = LoadText(std::string("[ApplicationSettings]\nX=1\n") + c.line + "\n");
        // A missing TestMode reads true; 0 and false read false; 1, true and yes read true.
        EXPECT_EQ(s->IsTestMode(), c.expected) << c.line;
    }
}

TEST_F(SettingsTest, ZeroTimeoutIsWrittenBackNormalised)
{
    auto s = LoadText("[ApplicationSettings]\nInternetProbeTimeout=0\n");
    ASSERT_TRUE(s->Save());
    // The timeout written back is 10, not 0, and IPProbeTimeout=10 is added though the file lacked
    // it, because Load put both normalised time-outs into the tree.
    EXPECT_EQ(ReadFileText(ConfigPath()), "[ApplicationSettings]\nInternetProbeTimeout=10\nIPProbeTimeout=10\n");
}

TEST_F(SettingsTest, ListEncodings)
{
    auto s = LoadText("[BypassIPs]\nIPList=1.2.3.4,10.0.0.1-10.0.0.9,1.2.3.4\n"
                      "[UnboundInfoSection]\nDNSResolver=8.8.8.8,1.1.1.1,8.8.8.8\n"
                      "DynamicForwardZones= corp.example ; lab.example ;corp.example\n");
    // The bypass list is a set, so the repeated address appears once.
    EXPECT_EQ(s->GetBypassIPs(), (std::set<std::string>{"1.2.3.4", "10.0.0.1-10.0.0.9"}));
    // The resolver list keeps first-seen order and drops the repeat.
    EXPECT_EQ(s->GetDNSResolverList(), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
    // Zones are split on ';', trimmed of spaces and deduplicated.
    EXPECT_EQ(s->GetDynamicForwardZoneSet(), (std::set<std::string>{"corp.example", "lab.example"}));

    auto empty = LoadText("[BypassIPs]\nIPList=\n[UnboundInfoSection]\nDNSResolver=a,,b,\n");
    // An empty value yields one empty element rather than an empty set.
    EXPECT_EQ(empty->GetBypassIPs(), (std::set<std::string>{""}));
    // Empty elements are kept, though only one empty string appears.
    EXPECT_EQ(empty->GetDNSResolverList(), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(empty->GetDynamicForwardZoneSet(), (std::set<std::string>{""}));
}

TEST_F(SettingsTest, FailedLoadKeepsTheSettingsInForce)
{
    const std::string good = "[OSNServerInfoSection]\nLocationKey=KEY1\n[BypassIPs]\nIPList=5.5.5.5\n";
    struct Case { const char* what; std::function<void(const std::filesystem::path&)> make; };
    const Case cases[] = {
        {"duplicate section", [](auto& p) { WriteFileText(p, "[BypassIPs]\nIPList=1.1.1.1\n[BypassIPs]\nIPList=2.2.2.2\n"); }},
        {"duplicate key", [](auto& p) { WriteFileText(p, "[A]\nk=1\nk=2\n"); }},
        {"line without =", [](auto& p) { WriteFileText(p, "[A]\nkey value\n"); }},
        {"unmatched [", [](auto& p) { WriteFileText(p, "[A\nk=1\n"); }},
        {"empty key", [](auto& p) { WriteFileText(p, "[A]\n=1\n"); }},
        {"empty file", [](auto& p) { WriteFileText(p, ""); }},
        {"binary", [](auto& p) { WriteFileText(p, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe\n\x01=", 16)); }},
        {"huge", [](auto& p) {
             WriteFileText(p, "[A]\n");
             // Extends the file with zero bytes to 100 MiB, which Load must refuse.
             std::filesystem::resize_file(p, 100u * 1024 * 1024);
         }},
        {"not a file", [](auto& p) { std::filesystem::create_directory(p); }},
        // The file's state cannot be learnt at all: that is not a missing file.
        {"symlink loop", [](auto& p) { std::filesystem::create_symlink(p.filename(), p); }},
    };
    for (const auto& c : cases) {
        // remove_all because the previous case may have left a folder or a symlink at the path.
        std::filesystem::remove_all(ConfigPath());
        auto s = LoadText(good);
        // The good file is removed before the bad one is made, so each case builds its input on a
        // free path.
        std::filesystem::remove_all(ConfigPath());
        c.make(ConfigPath());
        // Load(true) must fail on every bad input, and the values read from the good file stay in
        // force.
        EXPECT_FALSE(s->Load(true)) << c.what;
        EXPECT_EQ(s->GetLocationKey(), "KEY1") << c.what;
        EXPECT_EQ(s->GetBypassIPs(), std::set<std::string>{"5.5.5.5"}) << c.what;
    }
}

TEST_F(SettingsTest, ReaderRulesCommentsRootKeysAndEmptySections)
{
    // Whitespace around section names, keys and values is trimmed while inner spaces stay ("A B");
    // lines starting with ';' or '#' are comments; a key before any section lives at the top
    // level; a section without keys is dropped.
    auto s = LoadText("top=1\n; comment\n# other\n  [ OSNServerInfoSection ]  \n  LocationKey  =  A B  \n[Empty]\n[]\nk=v\n");
    EXPECT_EQ(s->GetLocationKey(), "A B");
    auto tree = s->GetTree();
    EXPECT_EQ(tree.count("Empty"), 0u);
    EXPECT_EQ(tree.get<std::string>("top"), "1");
    // Whatever was read can be written back.
    EXPECT_TRUE(s->Save());
    auto again = std::make_shared<CSettings>(ConfigPath().wstring());
    ASSERT_TRUE(again->Load(false));
    // Saving and reloading gives back the identical tree.
    EXPECT_EQ(again->GetTree(), s->GetTree());
}

TEST_F(SettingsTest, SaveWritesTreeOrderAndNewKeysAtTheEnd)
{
    auto s = LoadText("; dropped comment\n[OSNServerInfoSection]\nOSNServerUrl=https://x\n[BypassIPs]\nIPList=1.1.1.1\n");
    s->SetLocationKey("K");
    s->SetTrayType(2);
    s->SetLogDebug(true);
    ASSERT_TRUE(s->Save());
    // Comments are dropped; existing sections and keys keep their order; LocationKey joins its
    // existing section at the end; the new ApplicationSettings section comes last, holding the
    // timeouts Load added and then the keys in the order they were set. A boolean is written as
    // "true".
    EXPECT_EQ(ReadFileText(ConfigPath()),
              "[OSNServerInfoSection]\nOSNServerUrl=https://x\nLocationKey=K\n"
              "[BypassIPs]\nIPList=1.1.1.1\n"
              "[ApplicationSettings]\nInternetProbeTimeout=10\nIPProbeTimeout=10\nTrayType=2\nLogDebug=true\n");
    auto again = std::make_shared<CSettings>(ConfigPath().wstring());
    ASSERT_TRUE(again->Load(false));
    EXPECT_EQ(again->GetTree(), s->GetTree());
    EXPECT_TRUE(again->IsLogDebug());
}

TEST_F(SettingsTest, TopLevelKeyNamedLikeASectionDoesNotBlockSaving)
{
    auto s = LoadText("ApplicationSettings=stray\nOSNServerInfoSection=stray\n[BypassIPs]\nIPList=1.1.1.1\n");
    // Top-level keys named like sections must not stop LocationKey from being saved and read back
    // under its section.
    s->SetLocationKey("NEWKEY");
    ASSERT_TRUE(s->Save());
    auto again = std::make_shared<CSettings>(ConfigPath().wstring());
    ASSERT_TRUE(again->Load(false));
    EXPECT_EQ(again->GetLocationKey(), "NEWKEY");
    EXPECT_EQ(again->GetBypassIPs(), std::set<std::string>{"1.1.1.1"});
}

TEST_F(SettingsTest, TreeThatWouldNotReadBackIsNotSaved)
{
    // Trees as another process could send them: each would write a file that breaks apart.
    struct Case { const char* what; std::function<void(CSettings::Tree&)> spoil; };
    const Case cases[] = {
        {"line break in a value", [](auto& t) { t.put("OSNServerInfoSection.LocationKey", "K\n[BypassIPs]\nIPList=0.0.0.0-255.255.255.255"); }},
        {"line break in a key", [](auto& t) { t.put_child("ApplicationSettings.Bad\nKey", CSettings::Tree("1")); }},
        {"empty key", [](auto& t) { t.get_child("ApplicationSettings").push_back({"", CSettings::Tree("1")}); }},
        {"key starting with [", [](auto& t) { t.get_child("ApplicationSettings").push_back({"[x", CSettings::Tree("1")}); }},
        {"key with =", [](auto& t) { t.get_child("ApplicationSettings").push_back({"a=b", CSettings::Tree("1")}); }},
        {"key with spaces around", [](auto& t) { t.get_child("ApplicationSettings").push_back({" k", CSettings::Tree("1")}); }},
        {"section with ]", [](auto& t) { t.put("A]B.k", "1"); }},
        {"top-level key with a line break", [](auto& t) { t.push_front({"x", CSettings::Tree("1\n[A]")}); }},
        {"three levels", [](auto& t) { t.put("ApplicationSettings.TrayType.Deeper", "1"); }},
    };
    const std::string original = "[ApplicationSettings]\nTrayType=2\n";
    for (const auto& c : cases) {
        auto s = LoadText(original);
        auto tree = s->GetTree();
        c.spoil(tree);
        s->SetTree(tree);
        // Each spoiled tree would write a file that reads back differently, such as a value whose
        // line break injects a new [BypassIPs] section, or a key with children that INI cannot
        // hold; Save must refuse and leave the file as loaded.
        EXPECT_FALSE(s->Save()) << c.what;
        EXPECT_EQ(ReadFileText(ConfigPath()), original) << c.what;
    }
}

TEST_F(SettingsTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary)
{
    // A folder where the file should be cannot be replaced by a rename.
    std::filesystem::create_directory(ConfigPath());
    WriteFileText(ConfigPath() / "inside", "x");
    CSettings s(ConfigPath().wstring());
    s.SetLocationKey("K");
    // A folder sits where the file should go, so the rename fails and Save returns false.
    EXPECT_FALSE(s.Save());
    EXPECT_TRUE(std::filesystem::is_directory(ConfigPath()));
    EXPECT_EQ(ReadFileText(ConfigPath() / "inside"), "x");
    // Only the config.ini folder remains in the temporary folder: a failed save leaves no
    // temporary file behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "config.ini") << "left behind: " << e.path();

    // A folder that does not exist.
    CSettings missing((dir / "nowhere" / "config.ini").wstring());
    // A missing parent folder is not created, so Save fails.
    EXPECT_FALSE(missing.Save());
}

TEST_F(SettingsTest, ProbeSettingsChanged)
{
    const std::string base = "[ApplicationSettings]\nInternetProbeInterval=7\nIPProbeInterval=9\nInternetProbeTimeout=20\n";
    // With no previous settings, any loaded settings count as changed.
    EXPECT_TRUE(ProbeSettingsChanged(nullptr, LoadText(base)));
    struct Case { std::string current; const char* fresh; bool changed; };
    // Only the two probe intervals are compared: a changed timeout alone is no change.
    const Case cases[] = {
        {base, "[ApplicationSettings]\nInternetProbeInterval=7\nIPProbeInterval=9\nInternetProbeTimeout=30\n", false},
        {base, "[ApplicationSettings]\nInternetProbeInterval=8\nIPProbeInterval=9\n", true},
        {base, "[ApplicationSettings]\nInternetProbeInterval=7\nIPProbeInterval=1\n", true},
        // Normalised values are compared: 2 and 5 both read as 5.
        {"[ApplicationSettings]\nInternetProbeInterval=2\n", "[ApplicationSettings]\nInternetProbeInterval=5\n", false},
    };
    for (const auto& c : cases) {
        auto current = LoadText(c.current);
        WriteFileText(dir / "fresh.ini", c.fresh);
        auto fresh = std::make_shared<CSettings>((dir / "fresh.ini").wstring());
        ASSERT_TRUE(fresh->Load(false));
        EXPECT_EQ(ProbeSettingsChanged(current, fresh), c.changed) << c.current << " -> " << c.fresh;
    }
}

TEST_F(SettingsTest, LocationSettingsChanged)
{
    const std::string base =
        "[ApplicationSettings]\nTestMode=1\nForwardDomain=0\nStopUnbound=0\nTrayType=1\nLogDebug=0\nCreateUserInterval=1\n"
        "[OSNServerInfoSection]\nOSNServerUrl=https://a\nLocationKey=K\nRPCPort=7771\n"
        "[BypassIPs]\nIPList=1.1.1.1,2.2.2.2\n"
        "[UnboundInfoSection]\nDNSResolver=9.9.9.9\nDynamicForwardZones=a.example\n";
    auto current = LoadText(base);
    // No previous settings always counts as a change.
    EXPECT_TRUE(LocationSettingsChanged(nullptr, current));

    struct Case { const char* from; const char* to; bool changed; };
    // The bypass list is compared as a set, so reordering is no change; server URL, key, test
    // mode, forwarding, zones, resolver and RPC port count, while StopUnbound, TrayType, LogDebug
    // and CreateUserInterval do not.
    const Case cases[] = {
        {"IPList=1.1.1.1,2.2.2.2", "IPList=2.2.2.2,1.1.1.1", false},
        {"IPList=1.1.1.1,2.2.2.2", "IPList=1.1.1.1", true},
        {"IPList=1.1.1.1,2.2.2.2", "IPList=1.1.1.1,3.3.3.3", true},
        {"OSNServerUrl=https://a", "OSNServerUrl=https://b", true},
        {"LocationKey=K", "LocationKey=L", true},
        {"TestMode=1", "TestMode=0", true},
        {"ForwardDomain=0", "ForwardDomain=1", true},
        {"DynamicForwardZones=a.example", "DynamicForwardZones=b.example", true},
        {"DNSResolver=9.9.9.9", "DNSResolver=8.8.8.8", true},
        {"RPCPort=7771", "RPCPort=7772", true},
        {"StopUnbound=0", "StopUnbound=1", false},
        {"TrayType=1", "TrayType=2", false},
        {"LogDebug=0", "LogDebug=1", false},
        {"CreateUserInterval=1", "CreateUserInterval=5", false},
    };
    for (const auto& c : cases) {
        std::string text = base;
        // Replaces the first occurrence of the case's text in the base file; each from string
        // occurs there.
        text.replace(text.find(c.from), std::string(c.from).size(), c.to);
        WriteFileText(dir / "fresh.ini", text);
        auto fresh = std::make_shared<CSettings>((dir / "fresh.ini").wstring());
        ASSERT_TRUE(fresh->Load(false));
        EXPECT_EQ(LocationSettingsChanged(current, fresh), c.changed) << c.from << " -> " << c.to;
    }
}

TEST_F(SettingsTest, IsBypassAddress)
{
    // The list mixes inclusive ranges written "a-b", single addresses and malformed entries; the
    // trailing comma adds an empty element.
    WriteFileText(dir / "c.ini",
              "[BypassIPs]\nIPList=10.0.0.1-10.0.0.255,10.9.9.255-10.9.9.1,172.16.0.77,"
              "192.168.1.1-192.168.1.x,1.2.3.4-5.6.7.8-9.9.9.9,300.0.0.1-300.0.0.9,"
              "20.0.0.01-20.0.0.9,30.0.0.001-30.0.0.9,40.0.0.1 -40.0.0.9,"
              "256.0.0.1-256.0.0.9,255.0.0.1-255.0.0.9,\n");
    auto s = std::make_shared<CSettings>((dir / "c.ini").wstring());
    ASSERT_TRUE(s->Load(false));
    struct Case { const char* address; bool expected; bool withoutSettings = false; };
    const Case cases[] = {
        {"10.0.0.77", true},     // inside a range
        {"10.0.0.1", true},      // range bounds are inclusive
        {"10.0.0.255", true},
        {"10.0.1.0", false},
        {"10.9.9.100", false},   // reversed range matches nothing
        {"172.16.0.77", true},   // exact entry
        {"172.16.0.78", false},
        {"192.168.1.5", false},  // malformed range half
        {"3.0.0.0", false},      // three halves
        {"300.0.0.5", false},    // part above 255 is not dotted IPv4
        {"256.0.0.5", false},    // nor is 256, though it converts to 0.0.0.x
        {"255.0.0.5", true},     // 255 is
        {"", false},             // the empty element is never a match
        {"20.0.0.5", true},      // a two-digit part may start with 0
        {"30.0.0.5", false},     // a three-digit one may not
        {"40.0.0.5", false},     // no spaces inside a range
        {"10.0.0.77", false, true},  // no settings, no bypass list
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsBypassAddress(c.withoutSettings ? nullptr : s, c.address), c.expected) << c.address;
}

TEST_F(SettingsTest, IpToUint32)
{
    struct Case { const char* text; uint32_t expected; };
    const Case cases[] = {
        {"192.168.1.20", 0xC0A80114u},
        {"256.1.1.1", 0x00010101u},  // only the low 8 bits of a part count
        {"", 0u},
        {"10", 0x0A000000u},
        {"1.2.3.4.5", 0x01020304u},
        {"a.b.c.d", 0u},
        {"12abc.7", 0x0C070000u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IpToUint32(c.text), c.expected) << c.text;
}

TEST_F(SettingsTest, DestructionIsLoggedAtDebugSeverity)
{
    const auto logDir = dir / "log";
    zarv::log::InitLogging(logDir.wstring());
    // The first object is destroyed with debug enabled and the second with it off, so exactly one
    // debug "Destruction" line is expected.
    zarv::log::SetLogFilter(true);
    { CSettings s(ConfigPath().wstring()); }
    zarv::log::SetLogFilter(false);
    { CSettings s(ConfigPath().wstring()); }
    // Logging is shut down before the folder is read back.
    zarv::log::ShutdownLogging();

    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logDir))
        all += ReadFileText(e.path());
    size_t count = 0;
    for (size_t at = all.find("debug] Destruction: CSettings\n"); at != std::string::npos;
         at = all.find("debug] Destruction: CSettings\n", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << all;
}

TEST_F(SettingsTest, ConcurrentReadersDuringReloadsSeeWholeValues)
{
    auto s = LoadText("[OSNServerInfoSection]\nLocationKey=AAAA\n");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // The reader spins on GetLocationKey while the main thread replaces the whole tree and then
    // the key 200 times; every read must be one of the two full values, never empty or mixed.
    std::thread reader([&] {
        while (!stop) {
            const auto k = s->GetLocationKey();
            if (k != "AAAA" && k != "BBBB")
                ++bad;
        }
    });
    for (int i = 0; i < 200; ++i) {
        WriteFileText(dir / "next.ini", i % 2 ? "[OSNServerInfoSection]\nLocationKey=AAAA\n" : "[OSNServerInfoSection]\nLocationKey=BBBB\n");
        auto fresh = std::make_shared<CSettings>((dir / "next.ini").wstring());
        ASSERT_TRUE(fresh->Load(false));
        s->SetTree(fresh->GetTree());
        // The key set here matches the tree just installed, so both writes agree on the value for
        // that round.
        s->SetLocationKey(i % 2 ? "AAAA" : "BBBB");
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
