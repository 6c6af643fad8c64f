/*
 * Pins the exact text the message codec writes and the checks it makes when reading. A message is
 * a text archive made of a signature header, envelope tokens, the type, a payload class id and
 * then the payload fields. Narrow strings carry their byte count, and wide strings carry their
 * UTF-16 code unit count followed by raw little-endian bytes. Worked examples fix the output byte
 * for byte, and round trips compare structure through ExpectSameMessage. Malformed, truncated and
 * deeply nested input must raise CMessageCodecError.
 */
#include "common/ipc/MessageCodec.h"

#include "common/ipc/MessageBoolData.h"
#include "common/ipc/MessageInfoData.h"
#include "platform/TextConv.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

using namespace std::string_literals;

namespace {

// 22 is the character count of the signature after it; the reader rejects any other count and any
// version token other than 15.
const std::string kHeader = "22 serialization::archive 15";

// A wide string as the archive carries it: code unit count, one space, UTF-16LE bytes.
std::string W(const std::wstring& text)
{
    // Counts code units, not characters: a character outside the basic plane becomes a surrogate
    // pair and counts as two.
    const std::u16string units = zarv::text::WideToUtf16(text);
    std::string out = std::to_string(units.size()) + " ";
    for (char16_t u : units) {
        // Low byte first, so L"a" becomes "1 a" followed by a NUL byte, the form the malformed
        // cases write by hand.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

CAdapterInfo Adapter(const std::wstring& guid, const std::wstring& name, const std::wstring& description = L"")
{
    CAdapterInfo a;
    a.guid = guid;
    a.friendlyName = name;
    a.description = description;
    return a;
}

CMessageBase Typed(int32_t type)
{
    CMessageBase m;
    m.type = type;
    return m;
}

// Section B holds an empty value for y, so round trips must keep empty data.
CSettings::Tree TwoSectionTree()
{
    CSettings::Tree tree;
    tree.put("A.k", "v");
    tree.put("B.x", "1");
    tree.put("B.y", "");
    return tree;
}

std::string Hex(const std::string& bytes)
{
    // Every byte gets two lowercase digits and a space, so expected strings end with a space.
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// Structural equality of two messages, payload class included.
void ExpectSameMessage(const CMessageBase& expected, const CMessageBase& actual)
{
    EXPECT_EQ(expected.type, actual.type);
    // Both null or both set; the assert stops the test here instead of dereferencing a null
    // payload below.
    ASSERT_EQ(expected.data == nullptr, actual.data == nullptr);
    if (!expected.data)
        return;
    const CMessageData& e = *expected.data;
    const CMessageData& a = *actual.data;
    // Compares dynamic classes, so a payload decoded as the wrong subclass or as a bare
    // CMessageData fails even if its fields would match.
    ASSERT_EQ(typeid(e), typeid(a));
    if (auto info = expected.DataAs<CMessageInfoData>()) {
        auto got = actual.DataAs<CMessageInfoData>();
        EXPECT_EQ(info->status, got->status);
        EXPECT_EQ(info->info.connected, got->info.connected);
        EXPECT_EQ(info->info.externalIp, got->info.externalIp);
        ASSERT_EQ(info->info.adapters.size(), got->info.adapters.size());
        // Walks both maps in step, which relies on the size check above and on both maps ordering
        // their keys the same way.
        auto g = got->info.adapters.begin();
        for (const auto& [key, adapter] : info->info.adapters) {
            EXPECT_EQ(key, g->first);
            EXPECT_EQ(adapter.guid, g->second.guid);
            EXPECT_EQ(adapter.friendlyName, g->second.friendlyName);
            // Only the key, guid and friendly name are written, so a decoded adapter has no
            // description even when the sent one did.
            EXPECT_TRUE(g->second.description.empty()) << "the description never crosses";
            ++g;
        }
    } else if (auto flag = expected.DataAs<CMessageBoolData>()) {
        EXPECT_EQ(flag->value, actual.DataAs<CMessageBoolData>()->value);
    } else if (auto settings = expected.DataAs<CSettings>()) {
        auto got = actual.DataAs<CSettings>();
        EXPECT_EQ(settings->GetConfigPath(), got->GetConfigPath());
        EXPECT_TRUE(settings->GetTree() == got->GetTree());
    }
}

} // namespace

TEST(MessageCodecTest, QueryInfoIsWorkedExampleOne)
{
    const std::string text = CMessageCodec::Serialize(Typed(MSG_QUERY_INFO));
    // After the header come envelope tokens 0 0, type 4, then 0 1, whose 1 the reader requires,
    // and class id -1 for a null payload; 28 header characters plus 13 give the 41 bytes checked
    // below.
    EXPECT_EQ(text, "22 serialization::archive 15 0 0 4 0 1 -1");
    EXPECT_EQ(Hex(text),
              "32 32 20 73 65 72 69 61 6c 69 7a 61 74 69 6f 6e 3a 3a 61 72 63 68 69 76 65 20 31 35 20 30 20 "
              "30 20 34 20 30 20 31 20 2d 31 ");
    EXPECT_EQ(text.size(), 41u);
}

TEST(MessageCodecTest, MessagesWithoutPayloadDifferOnlyInType)
{
    const std::pair<int32_t, std::string> cases[] = {
        {MSG_STOP, "1"}, {MSG_STOP_RESPONSE, "2"}, {MSG_CHECK_UPDATE, "6"}, {MSG_NONE, "0"}};
    for (const auto& [type, token] : cases) {
        const std::string text = CMessageCodec::Serialize(Typed(type));
        // Only the type token changes; the same 0 1 -1 tail marks the empty payload each time.
        EXPECT_EQ(text, kHeader + " 0 0 " + token + " 0 1 -1");
        const CMessageBase back = CMessageCodec::Deserialize(text);
        EXPECT_EQ(back.type, type);
        EXPECT_EQ(back.data, nullptr);
    }
}

TEST(MessageCodecTest, NotifyInfoIsWorkedExampleTwo)
{
    auto info = std::make_shared<CNetworkDynamicInfo>();
    info->connected = true;
    info->externalIp = "203.0.113.7";
    const std::string text = CMessageCodec::Serialize(CMessageBase(info, 1));
    // Class id 1 selects the snapshot payload. After its fixed tokens come adapter count 0, item
    // version 0, connected 1, the address as byte count 11 plus its text, and last the status 1
    // passed to the constructor.
    EXPECT_EQ(text, "22 serialization::archive 15 0 0 3 0 1 1 1 0\n0 1 0\n1 0 0 0 0 0 0 1 11 203.0.113.7 1");
    EXPECT_EQ(text.size(), 83u);
}

TEST(MessageCodecTest, EmptyExternalIpIsFollowedByTwoSpaces)
{
    // A snapshot before any probe: no adapters, not connected, no address.
    const std::string text = CMessageCodec::Serialize(CMessageBase(std::make_shared<CNetworkDynamicInfo>(), 2));
    // The empty address is count 0 followed by nothing, so its separator and the one before status
    // 2 sit side by side.
    EXPECT_EQ(text, kHeader + " 0 0 3 0 1 1 1 0\n0 1 0\n1 0 0 0 0 0 0 0 0  2");
    EXPECT_EQ(Hex(text.substr(text.size() - 4)), "30 20 20 32 ");
    const auto back = CMessageCodec::Deserialize(text).DataAs<CMessageInfoData>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->info.externalIp, "");
    EXPECT_EQ(back->status, 2);
}

TEST(MessageCodecTest, AdaptersGoInCodeUnitOrderWithClassInformationOnlyOnce)
{
    // Found in this order; written sorted by UTF-16 code unit, so upper case sorts first and
    // keys differing only in case are separate entries.
    auto info = std::make_shared<CNetworkDynamicInfo>();
    const std::wstring lower = L"{a1b2c3d4-0000-0000-0000-000000000001}";
    const std::wstring upper = L"{A1B2C3D4-0000-0000-0000-000000000001}";
    const std::wstring other = L"{0F000000-0000-0000-0000-000000000002}";
    info->adapters[lower] = Adapter(lower, L"Wi-Fi", L"Intel Wireless");
    info->adapters[upper] = Adapter(upper, L"Ethernet");
    info->adapters[other] = Adapter(other, L"");
    info->externalIp = "198.51.100.2";

    const std::string text = CMessageCodec::Serialize(CMessageBase(info, 4));
    // Entries come in the order other, upper, lower because '0' (0x30) < 'A' (0x41) < 'a' (0x61).
    // Only the first entry has a 0 0 pair before its key and another after it. Each entry then
    // gives key, guid and friendly name, and the tail is connected 0, a 12-byte address and status
    // 4.
    const std::string expected = kHeader + " 0 0 3 0 1 1 1 0\n0 1 0\n1 0 0 0 0 3 0 0 0 " + W(other) + " 0 0 " +
                                 W(other) + " " + W(L"") + " " + W(upper) + " " + W(upper) + " " + W(L"Ethernet") +
                                 " " + W(lower) + " " + W(lower) + " " + W(L"Wi-Fi") + " 0 12 198.51.100.2 4";
    EXPECT_EQ(text, expected);

    const auto back = CMessageCodec::Deserialize(text).DataAs<CMessageInfoData>();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->info.adapters.size(), 3u);
    EXPECT_EQ(back->info.adapters.at(lower).friendlyName, L"Wi-Fi");
    EXPECT_EQ(back->info.adapters.at(lower).description, L"") << "the description stays in the service";
    EXPECT_EQ(back->info.adapters.at(upper).guid, upper);
}

TEST(MessageCodecTest, WideStringBytesThatLookLikeSeparatorsReadBack)
{
    // U+0A20 is the bytes 20 0A; U+0D0A the bytes 0A 0D; a surrogate pair counts two units.
    const std::wstring name = L"x\u0A20 \u0D0A\U0001F600"s + L'\0' + L"y";
    const std::wstring guid = L"{00000000-0000-0000-0000-000000000000}";
    auto info = std::make_shared<CNetworkDynamicInfo>();
    info->adapters[guid] = Adapter(guid, name);
    const std::string text = CMessageCodec::Serialize(CMessageBase(info, 1));
    // The name is 8 code units (x, U+0A20, space, U+0D0A, two surrogates, NUL, y), so 16 bytes
    // follow the count, among them 20, 0A and 0D. The reader must take them by count and neither
    // split on whitespace nor stop at the NUL.
    EXPECT_NE(text.find("8 x\0\x20\x0A \0\x0A\x0D\x3D\xD8\0\xDE\0\0y\0 0 0  1"s), std::string::npos) << Hex(text);

    const auto back = CMessageCodec::Deserialize(text).DataAs<CMessageInfoData>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->info.adapters.at(guid).friendlyName, name);
}

TEST(MessageCodecTest, SettingsCarryThePathTwiceAndTheTree)
{
    const std::wstring path = L"/var/lib/Ostrel Cloud Zarv/config.ini";
    auto settings = std::make_shared<CSettings>(path);
    settings->SetTree(TwoSectionTree());
    // The one-argument constructor takes its type from the payload: settings give
    // MSG_MODIFY_SETTINGS, written as 5 with class id 3.
    const CMessageBase message(settings);
    EXPECT_EQ(message.type, MSG_MODIFY_SETTINGS);
    EXPECT_EQ(message.data.get(), settings.get()) << "the payload is the object itself";

    const std::string text = CMessageCodec::Serialize(message);
    // The path appears after the payload header and again at the end. Each subtree is its child
    // count, item version 0, its children as key then subtree, and then its own data. So k is "0 0
    // 1 v", A is "1 0 1 k" plus k plus empty data "0 ", and only the root adds an extra 0 0 after
    // its "2 0".
    EXPECT_EQ(text, kHeader + " 0 0 5 0 1 3 1 0\n0 " + W(path) +
                        " 1 0\n1 0 0 2 0 0 0 1 A 1 0 1 k 0 0 1 v 0  1 B 2 0 1 x 0 0 1 1 1 y 0 0 0  0  0  " + W(path));

    const auto back = CMessageCodec::Deserialize(text).DataAs<CSettings>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetConfigPath(), path);
    EXPECT_TRUE(back->GetTree() == TwoSectionTree());
    EXPECT_EQ(back->GetTree().get<std::string>("B.x"), "1");
}

TEST(MessageCodecTest, ConstructorsFollowTheirPayload)
{
    // A null settings pointer gives MSG_NONE, while a null snapshot pointer below still gives
    // MSG_NOTIFY_INFO and is written with class id -1.
    EXPECT_EQ(CMessageBase(CSettingsPtr()).type, MSG_NONE);
    EXPECT_EQ(CMessageBase(CSettingsPtr()).data, nullptr);

    const CMessageBase noSnapshot(CNetworkDynamicInfoPtr(), 2);
    EXPECT_EQ(noSnapshot.type, MSG_NOTIFY_INFO);
    EXPECT_EQ(noSnapshot.data, nullptr);
    EXPECT_EQ(CMessageCodec::Serialize(noSnapshot), kHeader + " 0 0 3 0 1 -1");

    // The status message holds a copy: later changes to the live snapshot do not leak in.
    auto live = std::make_shared<CNetworkDynamicInfo>();
    live->externalIp = "192.0.2.1";
    const CMessageBase status(live, 1);
    live->externalIp = "192.0.2.99";
    EXPECT_EQ(status.DataAs<CMessageInfoData>()->info.externalIp, "192.0.2.1");
    EXPECT_EQ(status.DataAs<CSettings>(), nullptr) << "a checked cast to the wrong class fails";
}

TEST(MessageCodecTest, EveryMessageTypeRoundTrips)
{
    auto info = std::make_shared<CNetworkDynamicInfo>();
    info->adapters[L"{1}"] = Adapter(L"{1}", L"eth0", L"e1000");
    info->adapters[L"{2}"] = Adapter(L"{2}", L"Ethernet \u00e9\U0001F600");
    info->connected = true;
    info->externalIp = "203.0.113.200";
    auto settings = std::make_shared<CSettings>(L"/r\u00f6\u0A20t/config.ini");
    CSettings::Tree tree = TwoSectionTree();
    tree.put("C.key with spaces", "value\nwith newline and \x01 bytes");
    tree.put("D", "top-level value");
    settings->SetTree(tree);
    // Bool and bare payloads are attached by hand under unrelated types such as 42 and -7, so type
    // and payload must round-trip independently.
    CMessageBase boolTrue = Typed(MSG_NONE);
    boolTrue.data = std::make_shared<CMessageBoolData>(true);
    CMessageBase boolFalse = Typed(42);
    boolFalse.data = std::make_shared<CMessageBoolData>(false);
    CMessageBase bare = Typed(-7);
    bare.data = std::make_shared<CMessageData>();

    // Covers every payload class, null payloads, a negative status of -3 and an empty settings
    // path.
    const std::vector<CMessageBase> messages = {
        Typed(MSG_NONE),          Typed(MSG_STOP),        Typed(MSG_STOP_RESPONSE),
        CMessageBase(info, 1),    CMessageBase(info, -3), CMessageBase(CNetworkDynamicInfoPtr(), 2),
        Typed(MSG_QUERY_INFO),    CMessageBase(settings), CMessageBase(std::make_shared<CSettings>(L"")),
        Typed(MSG_CHECK_UPDATE),  boolTrue,               boolFalse,
        bare,
    };
    for (const auto& m : messages) {
        const std::string text = CMessageCodec::Serialize(m);
        SCOPED_TRACE(text);
        ExpectSameMessage(m, CMessageCodec::Deserialize(text));
        // The pipe framing's NUL terminator and a stray final newline are not part of the message.
        ExpectSameMessage(m, CMessageCodec::Deserialize(text + '\0'));
        ExpectSameMessage(m, CMessageCodec::Deserialize(text + "\n"));
    }
}

TEST(MessageCodecTest, MalformedTextIsRejected)
{
    // A complete query-info message, the base for the trailing-data rows.
    const std::string e1 = kHeader + " 0 0 4 0 1 -1";
    // Snapshot prefix up to the adapter count; "0 0 1 1 x 1" completes it as no adapters, item
    // version 0, connected, address "x", status 1.
    const std::string info = kHeader + " 0 0 3 0 1 1 1 0\n0 1 0\n1 0 0 0 0 ";
    // Settings prefix with the one-unit path "p", stopping before the tree; the s suffix keeps the
    // embedded NUL in the literal.
    const std::string settings = kHeader + " 0 0 5 0 1 3 1 0\n0 1 p\0 1 0\n1 0 0 "s;
    // Adapter count 1, item version 0 and the one-time 0 0 pair, ready for the first key.
    const std::string adapterHead = info + "1 0 0 0 ";
    struct Case {
        const char* why;
        std::string text;
        bool valid = false;
    };
    // Rows cover the header and envelope flags, class ids other than -1, 1, 2 and 3, and integers
    // outside their range. They also cover oversized counts, odd wide byte counts, duplicate keys,
    // a differing second settings path, and anything after the message except one NUL or newline.
    const Case cases[] = {
        // The prefixes the other rows build on are valid as completed here.
        {"snapshot completed", info + "0 0 1 1 x 1", true},
        {"adapter completed", adapterHead + "1 a\0 0 0 1 a\0 0  0 0  1"s, true},
        {"settings completed", settings + "0 0 0  1 p\0"s, true},
        {"empty", ""},
        {"only whitespace", " \n "},
        {"NUL only", std::string(1, '\0')},
        {"no version", "22 serialization::archive"},
        {"wrong signature", "22 serialization::archivX 15 0 0 4 0 1 -1"},
        {"signature count too large", "23 serialization::archive 15 0 0 4 0 1 -1"},
        {"newer archive version", "22 serialization::archive 17 0 0 4 0 1 -1"},
        {"older archive version", "22 serialization::archive 14 0 0 4 0 1 -1"},
        {"envelope version", kHeader + " 0 1 4 0 1 -1"},
        {"envelope tracked", kHeader + " 1 0 4 0 1 -1"},
        {"pointer version", kHeader + " 0 0 4 0 0 -1"},
        {"type beyond 32 bits", kHeader + " 0 0 4294967296 0 1 -1"},
        {"class id of the envelope", kHeader + " 0 0 4 0 1 0"},
        {"class id of the pointer", kHeader + " 0 0 4 0 1 4"},
        {"component class id", kHeader + " 0 0 4 0 1 6"},
        {"unknown class id", kHeader + " 0 0 4 0 1 99"},
        {"class id below null", kHeader + " 0 0 4 0 1 -2"},
        {"payload untracked", kHeader + " 0 0 3 0 1 1 0 0\n0 1 0\n1 0 0 0 0 0 0 1 1 x 1"},
        {"payload object id", kHeader + " 0 0 3 0 1 1 1 0\n5 1 0\n1 0 0 0 0 0 0 1 1 x 1"},
        {"base object id", kHeader + " 0 0 3 0 1 1 1 0\n0 1 0\n0 0 0 0 0 0 0 1 1 x 1"},
        {"snapshot version", kHeader + " 0 0 3 0 1 1 1 0\n0 1 0\n1 0 3 0 0 0 0 1 1 x 1"},
        {"map item version", info + "0 1 1 1 x 1"},
        {"bool out of range", info + "0 0 2 1 x 1"},
        {"status beyond 32 bits", info + "0 0 1 1 x 2147483648"},
        {"number overflow", info + "0 0 1 1 x 99999999999999999999999"},
        {"oversized narrow count", info + "0 0 1 1000000 x 1"},
        {"huge narrow count", info + "0 0 1 9223372036854775807 x 1"},
        {"negative narrow count", info + "0 0 1 -1 x 1"},
        {"oversized adapter count", info + "999999999 0 0 0 2 {1} 0 0 "},
        {"oversized wide count", adapterHead + "4611686018427387904 ab"},
        {"odd wide bytes", adapterHead + "3 {1}"},
        {"adapter class version", adapterHead + "1 a\0 0 1 1 a\0 0  0 0  1"s},
        {"duplicate adapter key", info + "2 0 0 0 1 a\0 0 0 1 a\0 0  1 a\0 1 a\0 0  0 0  1"s},
        {"truncated adapters", info + "2 0 0 0 1 a\0 0 0 1 a\0 0  "s},
        {"oversized tree count", settings + "1000000000000 0 0 0 0 0 0 0  1 p\0"s},
        {"tree item version", settings + "0 1 0  1 p\0"s},
        {"settings path differs", settings + "0 0 0  1 q\0"s},
        {"settings path missing", settings + "0 0 0 "},
        {"bool payload trailing token", kHeader + " 0 0 0 0 1 2 1 0\n0 1 0\n1 1 1"},
        {"trailing garbage", e1 + " xyz"},
        {"trailing token", e1 + " 0"},
        {"text after NUL", e1 + std::string("\0x", 2)},
        {"garbage", "hello world"},
        {"binary garbage", std::string("\xff\xfe\x00\x01\x80 12", 8)},
        {"minus alone", kHeader + " 0 0 - 0 1 -1"},
        {"letters glued to a number", kHeader + " 0 0 4x 0 1 -1"},
        {"plus sign", kHeader + " 0 0 +4 0 1 -1"},
    };
    // Valid rows must parse, so each rejection is shown to come from the altered token and not
    // from the shared prefix.
    for (const auto& c : cases) {
        if (c.valid)
            EXPECT_NO_THROW(CMessageCodec::Deserialize(c.text)) << c.why;
        else
            EXPECT_THROW(CMessageCodec::Deserialize(c.text), CMessageCodecError) << c.why;
    }
}

TEST(MessageCodecTest, EveryTruncationIsRejected)
{
    auto info = std::make_shared<CNetworkDynamicInfo>();
    info->adapters[L"{1}"] = Adapter(L"{1}", L"eth0");
    info->externalIp = "203.0.113.7";
    auto settings = std::make_shared<CSettings>(L"/c.ini");
    settings->SetTree(TwoSectionTree());
    for (const CMessageBase& m : {CMessageBase(info, 1), CMessageBase(settings)}) {
        const std::string text = CMessageCodec::Serialize(m);
        // Every strict prefix, from empty to one byte short, must throw, for both a snapshot and a
        // settings message.
        for (size_t n = 0; n < text.size(); ++n)
            EXPECT_THROW(CMessageCodec::Deserialize(text.data(), n), CMessageCodecError) << n << ": " << text.substr(0, n);
    }
}

TEST(MessageCodecTest, DeepSettingsTreesAreRefusedWithoutDeepRecursion)
{
    // A hostile peer nests a hundred thousand levels; the reader stops long before the stack does.
    std::string text = kHeader + " 0 0 5 0 1 3 1 0\n0 1 p\0 1 0\n1 0 0 1 0 0 0 1 k"s;
    for (int i = 0; i < 100000; ++i)
        text += " 1 0 1 k";
    EXPECT_THROW(CMessageCodec::Deserialize(text), CMessageCodecError);

    // The writer refuses what the reader would refuse, so every text it sends can be read.
    auto settings = std::make_shared<CSettings>(L"/c.ini");
    CSettings::Tree deep;
    std::string path = "k";
    // Forty ".k" segments after the first k give a chain of 41 nested keys, deep enough that the
    // writer must refuse it.
    for (int i = 0; i < 40; ++i)
        path += ".k";
    deep.put(path, "v");
    settings->SetTree(deep);
    EXPECT_THROW(CMessageCodec::Serialize(CMessageBase(settings)), CMessageCodecError);
}

TEST(MessageCodecTest, UnregisteredPayloadCannotBeWritten)
{
    // Derives from CMessageData but has no class id in the codec, so Serialize must throw instead
    // of writing something Deserialize cannot map back.
    struct Foreign : CMessageData {};
    CMessageBase m = Typed(MSG_NOTIFY_INFO);
    m.data = std::make_shared<Foreign>();
    EXPECT_THROW(CMessageCodec::Serialize(m), CMessageCodecError);
}
