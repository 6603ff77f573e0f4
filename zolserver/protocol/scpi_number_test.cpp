/*
 * Each function of the number reader is run against a table of texts, one parameterised suite per
 * function or related pair. A case holds the input and the expected result, and the suite's single
 * test body compares the two. In the two reader suites the value is compared only where the text
 * is expected to be read.
 */
#include "protocol/scpi_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct ShiftCase {
    const char* in;
    int n;
    const char* out;
};

class ShiftTable : public ::testing::TestWithParam<ShiftCase> {};

// The shift works in place, so the constant input is copied into a string first.
TEST_P(ShiftTable, MovesThePoint) {
    std::string s = GetParam().in;
    ShiftDecimalPoint(s, GetParam().n);
    EXPECT_EQ(s, GetParam().out);
}

// "+2.25" with 6 has two fraction digits and needs four zeros more, while "1." has none and needs
// all three. ".5" has no digit before the point, and "0062.5" shows that leading zeros are kept.
INSTANTIATE_TEST_SUITE_P(Cases, ShiftTable,
                         ::testing::Values(ShiftCase{"1.5", 3, "1500"}, ShiftCase{"0.0625", 3, "0062.5"},
                                           ShiftCase{"5", 3, "5000"}, ShiftCase{"-5", 3, "-5000"},
                                           ShiftCase{"+2.25", 6, "+2250000"}, ShiftCase{"1.", 3, "1000"},
                                           ShiftCase{"1.234", 3, "1234"}, ShiftCase{".5", 3, "500"}));

struct PrefixCase {
    const char* text;
    std::size_t prefix;
    std::size_t mantissa;
};

class PrefixTable : public ::testing::TestWithParam<PrefixCase> {};

// The text is streamed into the message because both checks share one body and the numbers alone
// would not tell which row failed.
TEST_P(PrefixTable, FindsTheNumber) {
    EXPECT_EQ(NumericPrefixLength(GetParam().text), GetParam().prefix) << GetParam().text;
    EXPECT_EQ(MantissaLength(GetParam().text), GetParam().mantissa) << GetParam().text;
}

// "1e+", "1E" and "1EXA" have no exponent digit, so prefix and mantissa lengths agree. "1e-3K"
// shows them apart: 4 with the exponent, 1 without.
INSTANTIATE_TEST_SUITE_P(Cases, PrefixTable,
                         ::testing::Values(PrefixCase{"2.5MHZ", 3, 3}, PrefixCase{"1E6", 3, 1},
                                           PrefixCase{"1e-3K", 4, 1}, PrefixCase{"1e+", 1, 1},
                                           PrefixCase{"1E", 1, 1}, PrefixCase{"1EXA", 1, 1},
                                           PrefixCase{"0x10", 1, 1}, PrefixCase{"abc", 0, 0},
                                           PrefixCase{"-", 1, 1}, PrefixCase{"", 0, 0}));

// The value of a row with ok false is a filler that is not compared.
struct DoubleCase {
    const char* text;
    bool ok;
    double value;
};

class DoubleTable : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleTable, ReadsDecimalOnly) {
    // Starting from -1 makes the rows that expect 0, such as "0x1A" and "1E-400", prove that the
    // result was written.
    double v = -1;
    ASSERT_EQ(ReadLeadingDouble(GetParam().text, v), GetParam().ok) << GetParam().text;
    if (GetParam().ok) {
        EXPECT_DOUBLE_EQ(v, GetParam().value) << GetParam().text;
    }
}

// "0x1A" reads as the 0 before the x. "1E400" is refused as too large, whereas "1E-400" becomes
// zero, and "+-1" fails because a second sign is not a digit.
INSTANTIATE_TEST_SUITE_P(Cases, DoubleTable,
                         ::testing::Values(DoubleCase{"1.5", true, 1.5}, DoubleCase{"+1.5", true, 1.5},
                                           DoubleCase{"-.5", true, -0.5}, DoubleCase{"1E6", true, 1e6},
                                           DoubleCase{"2.5e-3xyz", true, 0.0025}, DoubleCase{"7.", true, 7},
                                           DoubleCase{"0x1A", true, 0}, DoubleCase{"inf", false, 0},
                                           DoubleCase{"nan", false, 0}, DoubleCase{"-", false, 0},
                                           DoubleCase{"+-1", false, 0}, DoubleCase{"1E400", false, 0},
                                           DoubleCase{"1E-400", true, 0}, DoubleCase{"", false, 0}));

struct IntCase {
    const char* text;
    bool ok;
    std::int64_t value;
};

class IntTable : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntTable, CutsTowardZero) {
    std::int64_t v = -1;
    // A mismatch here ends the case, so the value is compared only after the expected success.
    ASSERT_EQ(ReadLeadingInt64(GetParam().text, v), GetParam().ok) << GetParam().text;
    if (GetParam().ok) {
        EXPECT_EQ(v, GetParam().value) << GetParam().text;
    }
}

// The limits are tested on both sides: 9223372036854775808 has 19 digits and fails by value, 1E19
// has 20 and fails by length. "15E-1" is 1.5 cut to 1, and "1E-99999999" checks that a very long
// exponent still yields 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntTable,
    ::testing::Values(IntCase{"42", true, 42}, IntCase{"  -42abc", true, -42}, IntCase{"1.9", true, 1},
                      IntCase{"-1.9", true, -1}, IntCase{"1E6", true, 1000000}, IntCase{"1.5E3", true, 1500},
                      IntCase{"15E-1", true, 1}, IntCase{"1E-99999999", true, 0}, IntCase{"0E99999", true, 0},
                      IntCase{"0062.5", true, 62}, IntCase{"9223372036854775807", true, INT64_MAX},
                      IntCase{"-9223372036854775808", true, INT64_MIN},
                      IntCase{"9223372036854775808", false, 0}, IntCase{"1E19", false, 0},
                      IntCase{"1E99999", false, 0}, IntCase{"0x10", true, 0}, IntCase{"abc", false, 0},
                      IntCase{"+", false, 0}));

}  // namespace
