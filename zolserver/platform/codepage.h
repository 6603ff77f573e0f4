// Conversions between the system code page (CP936/GBK), UTF-8 and UTF-16, all through glibc iconv.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Strict conversions: false (and `out` cleared) when the input is not valid in its encoding
// or a character has no form in the target encoding.
bool GbkToUtf8(std::string_view gbk, std::string& out);
bool Utf8ToGbk(std::string_view utf8, std::string& out);
bool GbkToUtf16(std::string_view gbk, std::u16string& out);
bool Utf16ToGbk(std::u16string_view utf16, std::string& out);
bool Utf8ToUtf16(std::string_view utf8, std::u16string& out);
bool Utf16ToUtf8(std::u16string_view utf16, std::string& out);

// Lenient forms for text that must go on whatever it holds (log lines, display): a byte or
// character that cannot be converted becomes '?'.
std::string GbkToUtf8Lossy(std::string_view gbk);
std::string Utf8ToGbkLossy(std::string_view utf8);
std::u16string GbkToUtf16Lossy(std::string_view gbk);
std::string Utf16ToGbkLossy(std::u16string_view utf16);

// The longest prefix of at most maxBytes bytes that does not split a character.
std::string_view CutGbk(std::string_view gbk, std::size_t maxBytes);
std::string_view CutUtf8(std::string_view utf8, std::size_t maxBytes);

}  // namespace platform
