#include "common/ipv4_text.h"

#include <string>

namespace common {

bool ParseDottedIpv4(std::string_view text, std::uint32_t* address) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        std::uint32_t number = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            if (++digits > 3) return false;
            number = number * 10 + static_cast<std::uint32_t>(text[digits - 1] - '0');
        }
        if (digits == 0 || number > 255) return false;
        text.remove_prefix(digits);
        value = value << 8 | number;
    }
    if (!text.empty()) return false;
    if (address) *address = value;
    return true;
}

bool ParseDottedIpv4(std::u16string_view text, std::uint32_t* address) {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        if (c > 0x7F) return false;
        narrow += static_cast<char>(c);
    }
    return ParseDottedIpv4(std::string_view(narrow), address);
}

}  // namespace common
