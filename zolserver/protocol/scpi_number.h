// Decimal numbers of received command parameters, read in the "C" manner whatever the locale: an
// optional sign, digits with an optional fraction, an optional exponent. Hexadecimal, "inf" and
// "nan" are not numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Length of the leading run of digits, '.', '+' and '-', with an exponent ("E6", "e-3") behind it.
std::size_t NumericPrefixLength(std::string_view text);
// Length of that run without its exponent.
std::size_t MantissaLength(std::string_view text);

// Multiplies the number text by 10 to the power n by moving its decimal point (1.5 with 3 gives
// 1500, 0.0625 gives 0062.5, -5 gives -5000).
void ShiftDecimalPoint(std::string& number, int n);

// The longest leading decimal number of the text; false when it starts with none or the value does
// not fit a double.
bool ReadLeadingDouble(std::string_view text, double& out);

// The same number cut toward zero to an integer ("1.5" gives 1, "1E6" gives 1000000); leading
// blanks are skipped. False without digits or beyond the 64-bit range.
bool ReadLeadingInt64(std::string_view text, std::int64_t& out);
