/*
 * Cuts fields out of comma-separated UTF-16 requests and converts between numbers, times and their
 * text forms. The checked getters trim the first field and pass it to a test from the validators,
 * while the positional getters only locate commas. Date and time normalising shares one routine
 * that goes through GBK bytes and back, so its piece lengths are byte counts. Both time formatters
 * go through one local-time helper.
 */
#include "core/text_helpers.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

#include "core/text_validators.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

const std::u16string kMissingField = u"-1";

// White space as the wide-character classification knows it: the ASCII controls 9 to 13, the
// blank and the other Unicode spaces.
bool IsWhiteSpace(char16_t c) {
    // Spelled out rather than taken from the C library, so the result doesn't depend on the
    // process locale.
    return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u16string Trimmed(std::u16string_view s) {
    while (!s.empty() && IsWhiteSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsWhiteSpace(s.back())) s.remove_suffix(1);
    return std::u16string(s);
}

// Widens byte by byte without decoding, so the input must be plain ASCII, as the digits and
// punctuation of the formatters here are.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The first comma field, trimmed, when `accept` takes it; "-1" otherwise.
template <typename Accept>
std::u16string CheckedFirstField(const std::u16string& request, Accept accept) {
    // The comma is required even when the text before it would pass: "0101" gives "-1", "0101,x"
    // gives "0101".
    std::size_t comma = request.find(u',');
    if (comma == std::u16string::npos) return kMissingField;
    std::u16string field = Trimmed(std::u16string_view(request).substr(0, comma));
    return accept(field) ? field : kMissingField;
}

// Splits a GBK text at the separators, character by character (a trail byte equal to a
// separator is part of its character); runs of separators make no empty pieces.
std::vector<std::string> SplitGbk(const std::string& text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A lead byte takes the next byte with it, because a GBK trail byte can be 0x5C, the
        // backslash that dates may use as separator. A lead byte at the very end has no partner
        // and counts as one byte.
        std::size_t n = (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) ? 2 : 1;
        if (n == 1 && separators.find(text[i]) != std::string_view::npos) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // The move above leaves the string in an unspecified state, so it must be cleared
            // before it collects the next piece.
            piece.clear();
        } else {
            piece.append(text, i, n);
        }
        i += n;
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

// Three pieces joined by `joint`; the first of `firstLength` bytes (0: one or two, padded), the
// others of one or two bytes, padded with a leading '0'.
std::u16string NormalizeThreePieces(const std::u16string& text, std::size_t maxChars,
                                    std::string_view separators, std::size_t firstLength, char joint) {
    // The limit counts UTF-16 units of the raw text, separators included, whereas the piece
    // lengths below are counted in GBK bytes.
    if (text.empty() || text.size() > maxChars) return std::u16string();
    std::vector<std::string> pieces = SplitGbk(platform::Utf16ToGbkLossy(text), separators);
    if (pieces.size() != 3) return std::u16string();
    std::string result;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string& p = pieces[i];
        if (i == 0 && firstLength != 0) {
            if (p.size() != firstLength) return std::u16string();
        } else {
            // One two-byte character fills a piece and gets no padding. The content isn't tested
            // for digits, so "abcd-e-f" becomes "abcd-0e-0f".
            if (p.size() < 1 || p.size() > 2) return std::u16string();
            if (p.size() == 1) p.insert(p.begin(), '0');
        }
        if (i > 0) result += joint;
        result += p;
    }
    return platform::GbkToUtf16Lossy(result);
}

// `width` is a minimum: 93005 at width 6 becomes "093005", while a longer number keeps its whole
// length.
std::string ZeroPadded(std::int32_t value, std::size_t width) {
    std::string s = std::to_string(value);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

}  // namespace

// Returns the number of commas, so text after the last one isn't counted: "a,b,c" gives 2 and
// "a,b,c," gives 3. Without a comma the answer is -1, not 0.
std::int32_t CountCommaFields(const std::u16string& text) {
    std::int32_t commas = 0;
    for (char16_t c : text) {
        if (c == u',') ++commas;
    }
    return commas == 0 ? -1 : commas;
}

// Fields count from 1 and must be closed by a comma: field 3 of "a,b,c," is "c", but of "a,b,c" it
// is "-1". Blanks are kept, and n below 1 gives the empty text instead of "-1".
std::u16string GetCommaField(std::int32_t n, const std::u16string& text) {
    if (n <= 0) return std::u16string();
    std::size_t start = 0;
    for (std::int32_t k = 1;; ++k) {
        std::size_t comma = text.find(u',', start);
        if (comma == std::u16string::npos) return kMissingField;
        if (k == n) return text.substr(start, comma - start);
        start = comma + 1;
    }
}

std::u16string GetCodeField(const std::u16string& request) {
    return CheckedFirstField(request, [](const std::u16string& f) { return IsCodeDigitsText(f); });
}

std::u16string GetSerialField(const std::u16string& request) {
    return CheckedFirstField(request, [](const std::u16string& f) { return IsSerialOrZeroText(f); });
}

std::u16string GetSecondCommaField(const std::u16string& request) {
    std::size_t first = request.find(u',');
    if (first == std::u16string::npos) return kMissingField;
    std::size_t second = request.find(u',', first + 1);
    if (second == std::u16string::npos) return kMissingField;
    return Trimmed(std::u16string_view(request).substr(first + 1, second - first - 1));
}

// Takes the whole rest after the second comma, further commas included: "1,2,3,4" gives "3,4".
// Unlike the second field, it needs no closing comma.
std::u16string GetThirdCommaField(const std::u16string& request) {
    std::size_t first = request.find(u',');
    if (first == std::u16string::npos) return kMissingField;
    std::size_t second = request.find(u',', first + 1);
    if (second == std::u16string::npos) return kMissingField;
    return Trimmed(std::u16string_view(request).substr(second + 1));
}

std::u16string GetIdnSerialField(const std::u16string& reply) {
    const std::size_t first = reply.find(u',');
    // A failed search is handed on as npos, so one test of `third` covers a missing comma at any
    // of the three places.
    const std::size_t second = first == std::u16string::npos ? first : reply.find(u',', first + 1);
    const std::size_t third = second == std::u16string::npos ? second : reply.find(u',', second + 1);
    if (third == std::u16string::npos) return u"0";
    return Trimmed(std::u16string_view(reply).substr(second + 1, third - second - 1));
}

std::u16string FormatDateTimeNumbers(std::int32_t date, std::int32_t time) {
    // Padding guarantees at least 8 and 6 characters, which keeps the substr offsets below in
    // range; 0 and 0 give "0000-00-00 00:00:00".
    std::string d = ZeroPadded(date, 8);
    std::string t = ZeroPadded(time, 6);
    std::string s = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + t.substr(0, 2) +
                    ":" + t.substr(2, 2) + ":" + t.substr(4, 2);
    return Ascii(s);
}

namespace {

std::string FormatLocal(std::int64_t time, const char* format) {
    std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    // A time whose year doesn't fit std::tm has no local form and yields the empty text.
    if (localtime_r(&t, &local) == nullptr) return std::string();
    char buffer[32];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

}  // namespace

std::u16string FormatTimeCompact(std::int64_t time) { return Ascii(FormatLocal(time, "%Y%m%d%H%M%S")); }

std::string FormatLocalDateTime(std::int64_t time) { return FormatLocal(time, "%Y-%m-%d %H:%M:%S"); }

std::string LocalNowDateTime() { return FormatLocalDateTime(platform::CurrentEnvironment()->wallClock()); }

std::u16string NormalizeDateText(const std::u16string& date) {
    // Ten characters are the length of "2024-01-31"; the year must have exactly four bytes, and
    // any of the three separators comes out as '-'.
    return NormalizeThreePieces(date, 10, "-\\/", 4, '-');
}

std::u16string NormalizeTimeText(const std::u16string& time) {
    // A first length of 0 treats the hour like the other pieces, so "9:5:0" becomes "09:05:00".
    return NormalizeThreePieces(time, 8, ":", 0, ':');
}

std::uint32_t ParseBinaryDigits(const char* text) {
    std::uint32_t value = 0;
    if (text == nullptr) return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Other characters are skipped rather than ending the number: "1x0" reads as binary 10,
        // which is 2. Past 32 digits the oldest bits are shifted out.
        if (*p == '0' || *p == '1') value = (value << 1) | static_cast<std::uint32_t>(*p - '0');
    }
    return value;
}

std::int64_t DecimalValueOf(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsNarrowBlank(text[i])) ++i;
    bool negative = false;
    // At most one sign is consumed; in "+-5" the '-' then ends the number before any digit, giving
    // 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= kMax) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (negative)
        return value > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    return value > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
}
