/*
 * Numbers are split by hand into sign, digits and exponent, and a double or a 64-bit integer is
 * then built from those parts. Both readers go through SplitDecimal, so they accept the same forms
 * and ignore whatever text follows the number. The two length functions scan more loosely and do
 * not check that the run they measure is a valid number. Moving the decimal point is done on the
 * text alone, with no conversion and so no rounding.
 */
#include "protocol/scpi_number.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a leading decimal number: sign, integer digits, fraction digits, exponent.
struct DecimalParts {
    // The digit views point into the text that was split, so they are valid only as long as that
    // text is.
    bool negative = false;
    std::string_view integerDigits;
    std::string_view fractionDigits;
    long exponent = 0;
    std::size_t length = 0;  // bytes of the text that form the number
};

// Exponents beyond this can only overflow or give zero; bounding them keeps the arithmetic small.
constexpr long kExponentBound = 100000;

// Expects freshly built parts, because a field whose piece is absent from the text is not reset.
// Returns false when there is no digit on either side of the point, as with "-" or ".".
bool SplitDecimal(std::string_view text, DecimalParts& parts) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) parts.negative = text[i++] == '-';
    std::size_t intStart = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    parts.integerDigits = text.substr(intStart, i - intStart);
    if (i < text.size() && text[i] == '.') {
        std::size_t fracStart = ++i;
        while (i < text.size() && IsDigit(text[i])) ++i;
        parts.fractionDigits = text.substr(fracStart, i - fracStart);
    }
    if (parts.integerDigits.empty() && parts.fractionDigits.empty()) return false;
    std::size_t numberEnd = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        bool negativeExponent = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) negativeExponent = text[j++] == '-';
        // An exponent counts only when a digit follows, so "1E" and "1e+" are the number 1 and the
        // rest is left over as trailing text.
        if (j < text.size() && IsDigit(text[j])) {
            long exponent = 0;
            for (; j < text.size() && IsDigit(text[j]); ++j) {
                // Further digits are consumed but no longer added once the bound is reached, so
                // the exponent cannot exceed 999999 and a long does not overflow.
                if (exponent < kExponentBound) exponent = exponent * 10 + (text[j] - '0');
            }
            parts.exponent = negativeExponent ? -exponent : exponent;
            numberEnd = j;
        }
    }
    parts.length = numberEnd;
    return true;
}

}  // namespace

// Signs and points are accepted anywhere in the run, so "-" alone has length 1 although neither
// reader takes it as a number.
std::size_t MantissaLength(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && (IsDigit(text[n]) || text[n] == '.' || text[n] == '+' || text[n] == '-')) ++n;
    return n;
}

std::size_t NumericPrefixLength(std::string_view text) {
    std::size_t n = MantissaLength(text);
    // A text that starts with the exponent letter has no mantissa and gives 0.
    if (n == 0 || n >= text.size() || (text[n] != 'e' && text[n] != 'E')) return n;
    std::size_t j = n + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j >= text.size() || !IsDigit(text[j])) return n;
    while (j < text.size() && IsDigit(text[j])) ++j;
    return j;
}

// Expects n of zero or more, and in a text with a point everything behind that point is taken as
// fraction digits. "0.0625" with 3 becomes "00625", and the point goes back in at index 1 + 3,
// giving "0062.5".
void ShiftDecimalPoint(std::string& number, int n) {
    std::size_t dot = number.find('.');
    if (dot != std::string::npos) {
        number.erase(dot, 1);
        std::size_t after = number.size() - dot;
        if (after < static_cast<std::size_t>(n)) number.append(static_cast<std::size_t>(n) - after, '0');
        std::size_t at = dot + static_cast<std::size_t>(n);
        // A point that would land at the very end is left out, so "1.234" with 3 gives "1234".
        if (at < number.size()) number.insert(at, 1, '.');
        return;
    }
    std::size_t end = 0;
    if (end < number.size() && (number[end] == '+' || number[end] == '-')) ++end;
    while (end < number.size() && IsDigit(number[end])) ++end;
    number.insert(end, static_cast<std::size_t>(n), '0');
}

bool ReadLeadingDouble(std::string_view text, double& out) {
    DecimalParts parts;
    if (!SplitDecimal(text, parts)) return false;
    std::string_view number = text.substr(0, parts.length);
    // std::from_chars does not accept a leading plus sign.
    if (number.front() == '+') number.remove_prefix(1);
    double value = 0;
    auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Too small to tell from zero is zero; too large is no value at all.
        if (parts.exponent >= 0) return false;
        value = parts.negative ? -0.0 : 0.0;
    } else if (error != std::errc() || end != number.data() + number.size()) {
        return false;
    }
    out = value;
    return true;
}

bool ReadLeadingInt64(std::string_view text, std::int64_t& out) {
    std::size_t skip = 0;
    while (skip < text.size() &&
           (text[skip] == ' ' || text[skip] == '\t' || text[skip] == '\r' || text[skip] == '\n')) {
        ++skip;
    }
    DecimalParts parts;
    if (!SplitDecimal(text.substr(skip), parts)) return false;
    // Integer and fraction digits are joined into one string, and point says how many of them
    // stand before the decimal point. "15E-1" gives digits "15" and point 2 - 1 = 1, so the result
    // is 1.
    std::string digits(parts.integerDigits);
    digits.append(parts.fractionDigits);
    long point = static_cast<long>(parts.integerDigits.size()) + parts.exponent;
    std::size_t firstNonZero = digits.find_first_not_of('0');
    // Zero and values below one end here, before the length test, so "0E99999" is 0 and not out of
    // range.
    if (firstNonZero == std::string::npos || point <= static_cast<long>(firstNonZero)) {
        out = 0;
        return true;
    }
    // Digits of the integer part, without leading zeros, padded with zeros up to the point.
    long significant = point - static_cast<long>(firstNonZero);
    // The largest 64-bit integer has 19 digits. Any 19 digits still fit the unsigned value, so the
    // exact limit can wait until the sign is considered.
    if (significant > 19) return false;
    std::uint64_t value = 0;
    for (long i = 0; i < significant; ++i) {
        std::size_t at = firstNonZero + static_cast<std::size_t>(i);
        // Positions past the stored digits are zeros owed to the exponent: "1E6" has one digit and
        // six such zeros.
        unsigned digit = at < digits.size() ? static_cast<unsigned>(digits[at] - '0') : 0;
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (parts.negative) {
        if (value > kMax + 1) return false;
        // The minimum has no positive counterpart in the signed type, so it is assigned directly
        // and not reached by negating.
        out =
            value == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    } else {
        if (value > kMax) return false;
        out = static_cast<std::int64_t>(value);
    }
    return true;
}
