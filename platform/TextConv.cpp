/*
 * Converts by decoding the input one code point at a time and re-encoding it, so each malformed
 * sequence or lone surrogate becomes exactly one U+FFFD and conversion never fails. Wide strings
 * always go through UTF-16. With a 16-bit wchar_t the units are copied as they are; with a 32-bit
 * one each value is checked.
 */
#include "platform/TextConv.h"

#include <cstdint>

namespace zarv::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects cp at most 0x10FFFF, which every caller ensures. Example: U+20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Example: U+1F600 minus 0x10000 is 0xF600, giving the pair D83D DE00.
void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Decodes one code point from UTF-8 at `i`, advancing `i`. Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences give U+FFFD and consume only the bytes that belonged
// to the broken sequence (a following valid sequence is kept).
char32_t DecodeUtf8(const std::string& in, size_t& i)
{
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp;
    char32_t min;
    // The lead byte sets the length. A stray continuation byte or a byte F8 and above falls
    // through to the final branch and gives one U+FFFD per byte.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    size_t j = i + 1;
    for (int k = 1; k < len; ++k, ++j) {
        // On a missing continuation byte, `i` stops at that byte so it starts the next decode: E2
        // 41 gives U+FFFD and then 'A'.
        if (j >= in.size() || (static_cast<unsigned char>(in[j]) & 0xC0) != 0x80) {
            i = j;
            return kReplacement;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
    }
    i = j;
    // Checked after all bytes are consumed. C0 80 (overlong zero) and ED A0 80 (surrogate D800)
    // each become a single U+FFFD.
    if (cp < min || cp > 0x10FFFF || IsSurrogate(cp))
        return kReplacement;
    return cp;
}

// Decodes one code point from UTF-16 at `i`; a lone surrogate gives U+FFFD.
char32_t DecodeUtf16(const std::u16string& in, size_t& i)
{
    char32_t u = in[i++];
    // A high surrogate not followed by a low one gives U+FFFD without consuming the next unit.
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (i < in.size() && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
            char32_t lo = in[i++];
            return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        return kReplacement;
    }
    if (u >= 0xDC00 && u <= 0xDFFF)
        return kReplacement;
    return u;
}

} // namespace

std::string Utf16ToUtf8(const std::u16string& in)
{
    std::string out;
    // The input size is a lower bound, since each UTF-16 unit yields at least one byte.
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();)
        AppendUtf8(out, DecodeUtf16(in, i));
    return out;
}

std::u16string Utf8ToUtf16(const std::string& in)
{
    std::u16string out;
    // The result never has more units than the input has bytes, so this reserve is enough.
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();)
        AppendUtf16(out, DecodeUtf8(in, i));
    return out;
}

std::u16string WideToUtf16(const std::wstring& in)
{
    // Lone surrogates survive this copy; they become U+FFFD only when the UTF-16 is decoded later.
    if constexpr (sizeof(wchar_t) == 2) {
        return std::u16string(in.begin(), in.end());
    } else {
        std::u16string out;
        out.reserve(in.size());
        for (wchar_t w : in) {
            auto cp = static_cast<char32_t>(w);
            AppendUtf16(out, (cp > 0x10FFFF || IsSurrogate(cp)) ? kReplacement : cp);
        }
        return out;
    }
}

std::wstring Utf16ToWide(const std::u16string& in)
{
    if constexpr (sizeof(wchar_t) == 2) {
        return std::wstring(in.begin(), in.end());
    } else {
        std::wstring out;
        out.reserve(in.size());
        // Surrogate pairs are joined into one 32-bit wchar_t.
        for (size_t i = 0; i < in.size();)
            out += static_cast<wchar_t>(DecodeUtf16(in, i));
        return out;
    }
}

// Going through UTF-16 applies both sets of replacement rules.
std::string WideToUtf8(const std::wstring& in) { return Utf16ToUtf8(WideToUtf16(in)); }

std::wstring Utf8ToWide(const std::string& in) { return Utf16ToWide(Utf8ToUtf16(in)); }

} // namespace zarv::text
