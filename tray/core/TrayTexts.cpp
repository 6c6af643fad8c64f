/*
 * Builds the tray's status line and fits UTF-8 texts into UTF-16 length limits by converting to
 * UTF-16 and back.
 */
#include "tray/core/TrayTexts.h"

#include "platform/TextConv.h"

#include <cstring>

namespace zarv::tray {

const char* StatusWord(int32_t status)
{
    switch (status) {
    case 1:
        return kStatusConnected;
    case 2:
        return kStatusDisconnected;
    case 3:
        return kStatusIgnored;
    case 4:
        return kStatusRetrieving;
    default:
        return nullptr;
    }
}

std::string StatusText(const std::string& externalIp, int32_t status)
{
    const char* word = StatusWord(status);
    if (word == nullptr)
        return {};
    // Round trip through UTF-16 repairs whatever the wire brought.
    std::string address = text::Utf16ToUtf8(text::Utf8ToUtf16(externalIp.substr(0, std::strlen(externalIp.c_str()))));
    if (address.empty())
        address = kEmptyAddress;
    return "External IP: " + address + ", Status: " + word;
}

std::string LimitText(const std::string& utf8, std::size_t limit)
{
    std::u16string wide = text::Utf8ToUtf16(utf8);
    if (wide.size() > limit) {
        std::size_t cut = limit;
        // A high surrogate whose partner falls beyond the cut goes with it.
        if (cut > 0 && wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF)
            --cut;
        wide.resize(cut);
    }
    return text::Utf16ToUtf8(wide);
}

std::size_t Utf16Length(const std::string& utf8)
{
    // Counts units, not bytes: one character outside the BMP is four UTF-8 bytes but two units.
    return text::Utf8ToUtf16(utf8).size();
}

} // namespace zarv::tray
