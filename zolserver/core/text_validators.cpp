/*
 * Answers yes or no about the shape of a text, mostly by comparing lengths and characters without
 * interpreting the value. Dates share one pattern matcher, and the code and serial tests build on
 * the plain digit test. Two tests look at the system as well: the drive test without a mask asks
 * for the present drives, and the file test searches the file system.
 */
#include "core/text_validators.h"

#include <glob.h>

#include <cstring>

#include "common/ipv4_text.h"
#include "platform/codepage.h"
#include "platform/drives.h"

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Every character is a digit, or the separator that belongs at its index.
bool MatchesDigitPattern(const std::u16string& text, std::u16string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A digit is accepted at any index, even where the pattern has a separator, so
        // "2024013100" passes as a date. No range is checked: month 99 passes.
        if (!IsDigit(text[i]) && !(pattern[i] != u'9' && text[i] == pattern[i])) return false;
    }
    return true;
}

}  // namespace

bool IsDateTimeText(const std::u16string& text) { return MatchesDigitPattern(text, u"9999-99-99 99:99:99"); }

bool IsDateText(const std::u16string& text) { return MatchesDigitPattern(text, u"9999-99-99"); }

bool IsIpv4Text(const char16_t* text) {
    if (text == nullptr) return false;
    return common::ParseDottedIpv4(std::u16string_view(text));
}

bool IsIpv4String(const std::u16string& text) { return common::ParseDottedIpv4(std::u16string_view(text)); }

bool IsLocalPathText(int withDot, const std::u16string& text) {
    if (text.empty()) return false;
    bool hasDot = text.find(u'.') != std::u16string::npos;
    if (withDot == 0 ? hasDot : !hasDot) return false;
    // The first backslash must be the second character: "D\dir" passes, while "D:\dir" has it at
    // index 2 and fails.
    return text.find(u'\\') == 1;
}

bool IsDigitsText(const std::u16string& text) {
    if (text.empty()) return false;
    for (char16_t c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

bool IsPresentDriveText(const std::u16string& text, std::uint32_t driveMask) {
    if (text.size() != 2 || text[1] != u':') return false;
    for (int i = 0; i < 26; ++i) {
        if ((driveMask & (1u << i)) == 0) continue;
        char16_t upper = static_cast<char16_t>(u'A' + i);
        // Adding 32 turns an ASCII capital into its small letter.
        if (text[0] == upper || text[0] == static_cast<char16_t>(upper + 32)) return true;
    }
    return false;
}

bool IsPresentDriveText(const std::u16string& text) {
    return IsPresentDriveText(text, platform::LogicalDriveMask());
}

bool FileExists(const std::u16string& path) {
    std::string utf8;
    // An embedded NUL would end the C string early and test a shorter path.
    if (path.empty() || !platform::Utf16ToUtf8(path, utf8) || utf8.find('\0') != std::string::npos)
        return false;
    glob_t found{};
    // Wildcards in the path are expanded, so one match is enough; GLOB_NOESCAPE keeps a backslash
    // an ordinary character.
    int rc = ::glob(utf8.c_str(), GLOB_NOESCAPE | GLOB_NOSORT, nullptr, &found);
    bool any = rc == 0 && found.gl_pathc > 0;
    ::globfree(&found);
    return any;
}

bool IsCodeDigitsText(const std::u16string& text) {
    if (text.size() < 3 || text.size() > 5 || !IsDigitsText(text)) return false;
    // Five digits need a leading 0: "01010" passes, "10101" doesn't.
    return text.size() != 5 || text[0] == u'0';
}

bool IsSerialOrZeroText(const std::u16string& text) {
    return text == u"0" || (text.size() == 16 && IsDigitsText(text));
}

bool IsMacAddressText(const char* text) {
    if (text == nullptr || std::strlen(text) != 17) return false;
    // Six pieces of two hexadecimal digits, each of the five joints a ':' or a '-'.
    for (int i = 0; i < 17; ++i) {
        char c = text[i];
        // Indexes 2, 5, 8, 11 and 14 are the joints.
        if (i % 3 == 2) {
            if (c != ':' && c != '-') return false;
        } else if (!IsHexDigit(c)) {
            return false;
        }
    }
    return true;
}
