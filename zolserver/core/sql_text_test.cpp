/*
 * Runs tables of accepted and refused texts through the integer parser and the identifier quoter.
 * Besides the return value, the tests pin what happens to the output argument on refusal, which
 * differs: the integer stays as it was, the quoted name becomes empty.
 */
#include "core/sql_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct IntegerCase {
    const char* text;
    bool ok;
    std::int64_t value;
};

TEST(ParseSqlInteger, TakesOnlyAWholeDecimalNumber) {
    const IntegerCase cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"  42\t", true, 42},
        {"+7", true, 7},
        {"-7", true, -7},
        {"007", true, 7},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"12abc", false, 0},
        {"1 or 1=1", false, 0},
        {"1;drop table x", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        {"1 2", false, 0},
    };
    for (const IntegerCase& c : cases) {
        // No row expects this number, so finding it afterwards shows that nothing was written.
        std::int64_t value = -12345;
        EXPECT_EQ(ParseSqlInteger(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(value, -12345) << "a refused text leaves the value alone: \"" << c.text << '"';
        }
    }
}

TEST(ParseSqlInteger, ANulInsideTheTextIsRefused) {
    std::int64_t value = 0;
    // The explicit length 8 keeps the NUL and the text behind it; built from the bare literal, the
    // string would end at "12" and be accepted.
    EXPECT_FALSE(ParseSqlInteger(std::string("12\0 or 1", 8), value));
}

TEST(QuoteSqlIdentifier, BackticksAroundAndDoubledInside) {
    const struct {
        std::string name;
        bool ok;
        const char* quoted;
    } cases[] = {
        {"dev_list", true, "`dev_list`"},
        {"level/power", true, "`level/power`"},
        {"a`b", true, "`a``b`"},
        {"`", true, "````"},
        {"x`; drop table y; --", true, "`x``; drop table y; --`"},
        {"", false, ""},
        {std::string("ab\0c", 4), false, ""},
    };
    for (const auto& c : cases) {
        // The old content must be gone even for refused names, whose rows expect "".
        std::string quoted = "old";
        EXPECT_EQ(QuoteSqlIdentifier(c.name, quoted), c.ok) << c.name;
        EXPECT_EQ(quoted, c.quoted) << c.name;
    }
}

}  // namespace
