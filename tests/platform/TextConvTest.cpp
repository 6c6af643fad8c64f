#include "platform/TextConv.h"

#include <gtest/gtest.h>

using namespace zarv::text;

TEST(TextConvTest, RoundTripsBmpAndSurrogatePairs)
{
    // U+0A20 (BMP), U+1F600 (needs a surrogate pair), U+00E9.
    const std::u16string utf16 = u"a\u0A20\U0001F600\u00E9";
    const std::string utf8 = "a\xE0\xA8\xA0\xF0\x9F\x98\x80\xC3\xA9";
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
    EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
    EXPECT_EQ(utf16.size(), 5u); // the pair counts as two code units
    EXPECT_EQ(WideToUtf8(Utf8ToWide(utf8)), utf8);
    EXPECT_EQ(Utf16ToWide(WideToUtf16(L"x\U0001F600")), L"x\U0001F600");
}

TEST(TextConvTest, InvalidInputBecomesReplacementCharacter)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case { std::u16string in; std::string out; };
    const Case utf16Cases[] = {
        {std::u16string(1, char16_t(0xD800)), fffd},                       // lone high surrogate
        {std::u16string(1, char16_t(0xDC00)) + u"a", fffd + "a"},           // lone low surrogate
        {std::u16string{char16_t(0xD83D), u'b'}, fffd + "b"},               // high followed by non-low
    };
    for (const auto& c : utf16Cases)
        EXPECT_EQ(Utf16ToUtf8(c.in), c.out);

    struct Case8 { std::string in; std::u16string out; };
    const Case8 utf8Cases[] = {
        {"\xC0\xAF", u"\uFFFD"},                 // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD"},             // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},         // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                 // truncated at end
        {"\xE2\x82" "A", u"\uFFFD" u"A"},        // truncated, next character kept
        {"\xFF" "z", u"\uFFFD" u"z"},            // never-valid byte
        {"\x80", u"\uFFFD"},                     // stray continuation byte
    };
    for (const auto& c : utf8Cases)
        EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << "input of " << c.in.size() << " bytes";
}
