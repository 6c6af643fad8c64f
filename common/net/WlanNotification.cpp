/*
 * Converts an InterfaceGuid to and from its 38-character braced registry text. ToString writes
 * data1 as 8 hex digits, data2 and data3 as 4, and each of data4's eight bytes as 2, with a dash
 * after the first two. FromString checks the length, the braces and the dash positions first, then
 * reads each field at its fixed offset.
 */
#include "common/net/WlanNotification.h"

#include <cstring>

namespace {

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

void AppendHex(std::wstring& out, uint64_t value, int digits)
{
    // Writes the most significant nibble first; data2 = 0x1A2 with 4 digits gives "01A2".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHexDigits[(value >> shift) & 0xF];
}

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

// Reads `digits` hex digits at `pos`; false on a non-hex character.
bool ReadHex(const std::wstring& text, size_t pos, int digits, uint64_t& value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = HexValue(text[pos + i]);
        if (v < 0)
            return false;
        value = (value << 4) | static_cast<uint64_t>(v);
    }
    return true;
}

} // namespace

std::wstring InterfaceGuid::ToString() const
{
    std::wstring out;
    out.reserve(38);
    out += L'{';
    AppendHex(out, data1, 8);
    out += L'-';
    AppendHex(out, data2, 4);
    out += L'-';
    AppendHex(out, data3, 4);
    out += L'-';
    AppendHex(out, data4[0], 2);
    AppendHex(out, data4[1], 2);
    out += L'-';
    for (int i = 2; i < 8; ++i)
        AppendHex(out, data4[i], 2);
    out += L'}';
    return out;
}

bool InterfaceGuid::FromString(const std::wstring& text, InterfaceGuid& out)
{
    // The length check comes first, so every fixed index used below stays inside the string.
    if (text.size() != 38 || text[0] != L'{' || text[37] != L'}' || text[9] != L'-' || text[14] != L'-' ||
        text[19] != L'-' || text[24] != L'-')
        return false;
    InterfaceGuid g;
    uint64_t v = 0;
    if (!ReadHex(text, 1, 8, v))
        return false;
    g.data1 = static_cast<uint32_t>(v);
    if (!ReadHex(text, 10, 4, v))
        return false;
    g.data2 = static_cast<uint16_t>(v);
    if (!ReadHex(text, 15, 4, v))
        return false;
    g.data3 = static_cast<uint16_t>(v);
    // The offsets jump from 22 to 25 to step over the dash at 24.
    const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, bytePos[i], 2, v))
            return false;
        g.data4[i] = static_cast<uint8_t>(v);
    }
    // `out` is assigned only after every field has parsed, so a failure leaves it unchanged.
    out = g;
    return true;
}

bool InterfaceGuid::operator==(const InterfaceGuid& o) const
{
    return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, sizeof data4) == 0;
}
