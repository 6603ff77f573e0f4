/*
 * Checks the text helpers mostly through tables of input and expected output, with each failure
 * message naming the input where one is streamed. Time tests compute their expectation with the C
 * library in the machine's own time zone, so they hold wherever they run. The current-time test
 * replaces the environment's clock for its own scope instead of reading the real one.
 */
#include "core/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/environment.h"

namespace {

// Makes UTF-16 text printable for failure messages. Characters beyond ASCII become '?', so
// different inputs can look alike in a message.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

TEST(TextHelpersTest, CountCommaFields) {
    // The pairs "a,b,c," and "a,b,c" show that commas are counted, not the pieces between them.
    const std::pair<std::u16string, int> cases[] = {
        {u"", -1}, {u"abc", -1}, {u",", 1}, {u"a,b,c,", 3}, {u"a,b,c", 2}, {u",,", 2},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(CountCommaFields(text), n) << Narrow(text);
}

TEST(TextHelpersTest, GetCommaField) {
    struct Case {
        int n;
        std::u16string text;
        std::u16string field;
    };
    // Three results need telling apart: an existing empty field gives "", a field without its
    // closing comma gives "-1", and n of 0 or less gives "" again. The " a " row pins that this
    // getter doesn't trim.
    const Case cases[] = {
        {3, u"a,b,c,", u"c"}, {3, u"a,b,c", u"-1"},  {1, u",x,", u""},
        {2, u",x,", u"x"},    {1, u" a ,b", u" a "}, {0, u"a,b,", u""},
        {-1, u"a,", u""},     {1, u"", u"-1"},       {2, u"a,", u"-1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetCommaField(c.n, c.text), c.field) << c.n << " " << Narrow(c.text);
}

TEST(TextHelpersTest, CheckedAndPositionalFields) {
    struct Case {
        // All getters under test share this signature, so one table can hold rows for each of
        // them.
        std::u16string (*get)(const std::u16string&);
        std::u16string text;
        std::u16string field;
    };
    // Code and serial rows depend on the validators too: "10101" is refused because five digits
    // must start with 0, and "00" because a serial is either a lone "0" or sixteen digits. The
    // U+3000 row shows that trimming goes beyond ASCII blanks.
    const Case cases[] = {
        {GetCodeField, u"0101,x", u"0101"},
        {GetCodeField, u" 101 ,x", u"101"},
        {GetCodeField, u"10101,x", u"-1"},
        {GetCodeField, u"0101", u"-1"},
        {GetCodeField, u"", u"-1"},
        {GetSerialField, u"1234567890123456,KT310,1.0", u"1234567890123456"},
        {GetSerialField, u"0,a", u"0"},
        {GetSerialField, u"00,a", u"-1"},
        {GetSecondCommaField, u"12, ab ,x", u"ab"},
        {GetSecondCommaField, u"12,ab", u"-1"},
        {GetSecondCommaField, u"12,\t\u3000ab\r\n,x", u"ab"},
        {GetSecondCommaField, u"", u"-1"},
        {GetThirdCommaField, u"1,2,3,4", u"3,4"},
        {GetThirdCommaField, u"1,2,", u""},
        {GetThirdCommaField, u"1,2, v 1.0 ", u"v 1.0"},
        {GetThirdCommaField, u"1,2", u"-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.get(c.text), c.field) << Narrow(c.text);
}

TEST(TextHelpersTest, FormatDateTimeNumbers) {
    // 93005 has lost the leading zero of its hour; padding to six digits restores "093005".
    EXPECT_EQ(FormatDateTimeNumbers(20240131, 93005), u"2024-01-31 09:30:05");
    EXPECT_EQ(FormatDateTimeNumbers(20240131, 235959), u"2024-01-31 23:59:59");
    EXPECT_EQ(FormatDateTimeNumbers(0, 0), u"0000-00-00 00:00:00");
    // The first eight and six digits fill the pattern and the rest is dropped: the trailing 9 of
    // the date and the 7 of the time don't appear.
    EXPECT_EQ(FormatDateTimeNumbers(123456789, 1234567), u"1234-56-78 12:34:56");  // longer texts are not cut
}

TEST(TextHelpersTest, FormatTimeCompactUsesLocalTime) {
    std::time_t t = 1706745599;  // 2024-01-31 23:59:59 UTC
    std::tm local{};
    // The expectation goes through the same local-time conversion, because the digits depend on
    // the time zone of the machine.
    localtime_r(&t, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S", &local);
    std::u16string got = FormatTimeCompact(t);
    EXPECT_EQ(Narrow(got), expected);
    // Four digits of year and two each for month, day, hour, minute and second.
    EXPECT_EQ(got.size(), 14u);
}

TEST(TextHelpersTest, LocalNowDateTimeReadsTheEnvironmentsClock) {
    static constexpr std::int64_t kNow = 1706745599;  // 2024-01-31 23:59:59 UTC
    // The fixed clock makes the expectation exact; with the real one, a second could pass between
    // the call and the comparison.
    platform::ScopedEnvironment clock([](platform::Environment& e) { e.wallClock = [] { return kNow; }; });
    const std::time_t t = kNow;
    std::tm local{};
    localtime_r(&t, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(LocalNowDateTime(), expected);
}

TEST(TextHelpersTest, NormalizeDateText) {
    // Covers mixed and repeated separators, separators at the ends, and wrong piece counts or
    // lengths. "2024-01-31x" already fails on its eleven characters, while "2024-123-1" has ten
    // and fails on its three-byte month. Letters pass, since only lengths are checked.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"2024-1-31", u"2024-01-31"},
        {u"2024/1/5", u"2024-01-05"},
        {u"2024\\12\\5", u"2024-12-05"},
        {u"abcd-e-f", u"abcd-0e-0f"},
        {u"2024--1//5", u"2024-01-05"},
        {u"-2024-1-5-", u"2024-01-05"},
        {u"24-01-31", u""},
        {u"2024-01", u""},
        {u"2024-01-31-5", u""},
        {u"2024-01-31x", u""},
        {u"", u""},
        {u"2024-123-1", u""},
        {u"20\u4E2D-1-1", u"20\u4E2D-01-01"},  // one character, two bytes in the code page
        {u"2024-\u4E2D-1", u"2024-\u4E2D-01"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeDateText(in), out) << Narrow(in);
}

TEST(TextHelpersTest, NormalizeTimeText) {
    // "12::3:4" still has three pieces because the empty one between the colons is dropped;
    // "1-2-3" stays a single piece, as '-' doesn't separate times.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"9:5:0", u"09:05:00"}, {u"09:05:00", u"09:05:00"}, {u"123:4:5", u""},
        {u"1:2", u""},           {u"1:2:3:4", u""},          {u"", u""},
        {u"1-2-3", u""},         {u"12::3:4", u"12:03:04"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeTimeText(in), out) << Narrow(in);
}

TEST(TextHelpersTest, ParseBinaryDigits) {
    // In the last row the leading 1 is the 33rd bit from the right and is shifted out, leaving 1.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"1011", 11u},
        {"1x0", 2u},
        {"", 0u},
        {"abc", 0u},
        {"0 1 1", 3u},
        {"111111111111111111111111111111111", 0xFFFFFFFFu},  // 33 ones keep the low 32 bits
        {"100000000000000000000000000000001", 1u},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseBinaryDigits(text), value) << text;
    EXPECT_EQ(ParseBinaryDigits(nullptr), 0u);
}

TEST(DecimalValueOf, ReadsLikeTheCLibrary) {
    // Blanks are skipped, the sign is taken, and reading stops at 'x' without refusing the text.
    EXPECT_EQ(DecimalValueOf("  -12x"), -12);
    EXPECT_EQ(DecimalValueOf("+7"), 7);
    EXPECT_EQ(DecimalValueOf("abc"), 0);
    EXPECT_EQ(DecimalValueOf(""), 0);
    EXPECT_EQ(DecimalValueOf("99999999999999999999"), INT64_MAX);
    EXPECT_EQ(DecimalValueOf("-99999999999999999999"), INT64_MIN);
}

}  // namespace

// A third comma must close the serial, so "a,b,1234567800000202" gives "0", while "a,b,,c" has an
// empty serial and gives "".
TEST(TextHelpersIdn, SerialFieldIsTheThirdTrimmed) {
    const struct {
        const char16_t* reply;
        const char16_t* serial;
    } cases[] = {{u"Pelmora,KT150,1234567800000202,V1", u"1234567800000202"},
                 {u"a,b, 12 \t,c,d", u"12"},
                 {u"a,b,,c", u""},
                 {u"a,b,1234567800000202", u"0"},
                 {u"", u"0"}};
    for (const auto& c : cases) EXPECT_EQ(GetIdnSerialField(c.reply), c.serial);
}
