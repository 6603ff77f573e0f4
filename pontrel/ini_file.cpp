#include "ini_file.h"

#include <cctype>
#include <climits>
#include <fstream>

#include "common/ascii_text.h"

namespace {

std::string Trim(const std::string& s) {
    return std::string(common::TrimAscii(s, common::kAsciiBlanksAndLineEnds));
}

// Leading sign and decimal digits; whatever follows is ignored, and no digits give 0.
int ParseLeadingInt(const std::string& s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        value = value * 10 + (s[i] - '0');
        if (value > 0xFFFFFFFFLL) value = 0xFFFFFFFFLL;  // keep within a 32-bit word
    }
    uint32_t word = static_cast<uint32_t>(value);
    if (negative) word = 0u - word;
    return static_cast<int>(word);
}

}  // namespace

int ReadIniInt(const std::string& path, const std::string& section, const std::string& key,
               int defaultValue) {
    std::ifstream in(path);
    if (!in) return defaultValue;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            inSection = close != std::string::npos &&
                        common::EqualsIgnoringAsciiCase(Trim(t.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos || !common::EqualsIgnoringAsciiCase(Trim(t.substr(0, eq)), key)) continue;
        return ParseLeadingInt(Trim(t.substr(eq + 1)));
    }
    return defaultValue;
}
