#include "protocol/clib_varn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct KeyValueCase {
    const char* text;
    const char* key;
    const char* terminator;
    bool ok;
    const char* value;
};

class KeyValueTable : public ::testing::TestWithParam<KeyValueCase> {};

TEST_P(KeyValueTable, TakesTheValueThreeCharactersAfterTheKey) {
    const KeyValueCase& c = GetParam();
    std::string out = "stale";
    EXPECT_EQ(Clib_varn::GetKeyValue(c.text, c.key, c.terminator, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyValueTable,
    ::testing::Values(KeyValueCase{"a = 1\nb = 22\n", "b", "\n", true, "22"},
                      KeyValueCase{"MHZ=4096;", "MHZ", ";", true, "96"},
                      KeyValueCase{"key = v", "key", "\n", false, ""},
                      KeyValueCase{"x = v\n", "key", "\n", false, ""},
                      // the terminator is looked for from the key on: here it comes before the value
                      KeyValueCase{"k\n = v\n", "k", "\n", true, ""},
                      KeyValueCase{"k;", "k", ";", true, ""}));

TEST(ClibVarn, FindTextBounds) {
    EXPECT_EQ(Clib_varn::FindText("abcabc", "bc", 0), 1);
    EXPECT_EQ(Clib_varn::FindText("abcabc", "bc", 2), 4);
    EXPECT_EQ(Clib_varn::FindText("abc", "c", 3), -1);
    EXPECT_EQ(Clib_varn::FindText("abc", "x", 0), -1);
    EXPECT_EQ(Clib_varn::FindText("abc", "a", 9), -1);
}

TEST(ClibVarn, TrimsAndCase) {
    std::string s = " \t\r\nab c\n\r ";
    Clib_varn::TrimLeft(s);
    EXPECT_EQ(s, "ab c\n\r ");
    Clib_varn::TrimRight(s);
    EXPECT_EQ(s, "ab c");
    s = " \t ";
    Clib_varn::Trim(s);
    EXPECT_EQ(s, "");
    char text[] = "  x y \t";
    Clib_varn::TrimLeftText(text);
    Clib_varn::TrimRightText(text);
    EXPECT_STREQ(text, "x y");
    s = "aZ\xb0\xa1z";
    Clib_varn::ToUpper(s);
    EXPECT_EQ(s, "AZ\xb0\xa1Z");
    Clib_varn::ReplaceChar(s, 'Z', '-');
    EXPECT_EQ(s, "A-\xb0\xa1-");
}

}  // namespace
