// Text helpers that know only ASCII: case folding of A-Z/a-z and trimming of a few ASCII blanks.
// Every other byte (UTF-8, GBK, controls) is left as it is, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Blank and tab: what HTTP allows around a header value.
inline constexpr std::string_view kAsciiBlanks = " \t";
// Blank, tab and the line ends a text file may leave on a line.
inline constexpr std::string_view kAsciiBlanksAndLineEnds = " \t\r\n";

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases A-Z in place.
void LowerAsciiInPlace(std::string& text);

// Equal when the texts differ at most in the case of A-Z/a-z.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without the leading and trailing characters that are in `characters`.
std::string_view TrimAscii(std::string_view text, std::string_view characters = kAsciiBlanks);

}  // namespace common
