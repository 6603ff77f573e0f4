// IPv4 addresses as text, read strictly: four parts of one to three decimal digits, each at most 255,
// separated by single dots, and nothing before, between or after them. A leading zero is a decimal
// digit like any other ("010" is ten, never octal eight), so the text says exactly one address to
// anyone who reads it as dotted decimal; the short, octal, hexadecimal and single-number spellings
// that inet_aton also takes ("127.1", "0177.0.0.1", "0x7f.0.0.1", "2130706433") are refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

// True when `text` is such an address; `address` (when not null) then gets it, first part in the
// highest byte (host byte order).
bool ParseDottedIpv4(std::string_view text, std::uint32_t* address = nullptr);
// The same for UTF-16 text: any character beyond ASCII refuses it.
bool ParseDottedIpv4(std::u16string_view text, std::uint32_t* address = nullptr);

}  // namespace common
