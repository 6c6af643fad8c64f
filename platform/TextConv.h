#pragma once
// UTF-8 <-> UTF-16 conversion as the product's home platform does it with its UTF-8 code page:
// malformed input never fails, each bad sequence or lone surrogate becomes U+FFFD.
// Wide strings (std::wstring) hold UTF-16 where wchar_t is 16 bits and UTF-32 elsewhere.
// Pure functions, safe from any thread.
#include <string>

namespace zarv::text {

std::string Utf16ToUtf8(const std::u16string& in);
std::u16string Utf8ToUtf16(const std::string& in);

std::string WideToUtf8(const std::wstring& in);
std::wstring Utf8ToWide(const std::string& in);

std::u16string WideToUtf16(const std::wstring& in);
std::wstring Utf16ToWide(const std::u16string& in);

} // namespace zarv::text
