// Initialisation files with the semantics of the Windows private-profile functions: section and
// key names match without regard to the case of A-Z, a value loses its surrounding blanks and one
// pair of enclosing quotes, and a write changes one line and keeps the rest of the file.
//
// Encoding: a file that starts with the UTF-16LE byte-order mark is UTF-16; one that starts with
// the UTF-8 mark, or whose bytes are valid UTF-8, is UTF-8; any other file is GBK (the system
// code page), as an ANSI file is on Windows. A write keeps the file's encoding and line ends; a
// new file is written as UTF-8 with CR LF line ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The value of (section, key); false when the file, the section or the key is missing.
bool ReadProfileValue(const std::string& path, std::u16string_view section, std::u16string_view key,
                      std::u16string& value);

// The value, or `defaultValue` (without its trailing blanks) when it is missing, cut to fit a
// buffer of `bufferChars` UTF-16 units including its terminator (a surrogate pair is not split).
std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, std::size_t bufferChars,
                                       const std::string& path);

// `value` cut to fit a buffer of `bufferChars` UTF-16 units including its terminator, as the
// reader cuts it; a surrogate pair is not split.
std::u16string_view CutToBufferChars(std::u16string_view value, std::size_t bufferChars);

// Sets (section, key) to `value`, creating the file, the section or the key when missing. False
// when the file cannot be written, its encoding cannot hold the value, or a name or the value
// holds a line break (or the key an '=', the section a ']'), which would change other keys.
bool WritePrivateProfileString(std::u16string_view section, std::u16string_view key,
                               std::u16string_view value, const std::string& path);

}  // namespace platform
