/*
 * Checks cell decoding, name comparison, empty-line detection and log text with byte-exact inputs.
 * Non-ASCII cells are written as hex escapes, so the bytes do not depend on the encoding of the
 * source.
 */
#include "history/csv_cell_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

namespace {

struct DecodeCase {
    const char* what;
    std::string cell;
    int codePage;
    std::u16string text;
};

TEST(DecodeCsvCell, DecodesFromTheUploadsCodePage) {
    // Literals such as "a\xFF" "b" are split because a hex escape would take a following hex digit
    // as part of itself.
    const DecodeCase cases[] = {
        {"ascii, either code page", "Freq (MHz)", 936, u"Freq (MHz)"},
        {"utf-8", "dB\xCE\xBCV \xC2\xB0", 65001, u"dB\u03BCV \u00B0"},
        {"gbk", "\xA6\xCC\xA1\xE3\xD6\xD0", 936, u"\u03BC\u00B0\u4E2D"},
        {"byte that starts no utf-8 sequence",
         "a\xFF"
         "b",
         65001, u"a\uFFFDb"},
        {"cut utf-8 sequence at the end", "x\xE6\x96", 65001, u"x\uFFFD\uFFFD"},
        {"overlong utf-8 form",
         "\xC0\xAF"
         "z",
         65001, u"\uFFFD\uFFFDz"},
        {"utf-8 surrogate", "\xED\xA0\x80", 65001, u"\uFFFD\uFFFD\uFFFD"},
        {"gbk text read as utf-8 keeps its ascii",
         "\xD6\xD0"
         "1",
         65001,
         u"\uFFFD\uFFFD"
         "1"},
        {"empty", "", 65001, u""},
    };
    for (const DecodeCase& c : cases) EXPECT_EQ(DecodeCsvCell(c.cell, c.codePage), c.text) << c.what;
    // A GBK byte that starts no character still leaves the rest of the cell.
    const std::u16string lossy = DecodeCsvCell(
        "a\x80"
        "b",
        936);
    // Only the two ends are checked, which leaves open what the GBK converter puts in between.
    EXPECT_EQ(lossy.front(), u'a');
    EXPECT_EQ(lossy.back(), u'b');
}

TEST(CsvCellText, NamesCompareIgnoringTheCaseOfAsciiLettersOnly) {
    EXPECT_TRUE(EqualsIgnoreAsciiCase(u"Level/Power (dBmV)", u"LEVEL/POWER (DBMV)"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"dB\u03BCV", u"dB\u039CV"));  // Greek mu and capital mu
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"Tilt", u"Tilt "));

    const std::string tilt = "[tilt]";
    const std::string open = "[Tilt";
    const std::string angle = "<rbw>";
    const std::string gbk = "[\xC6\xB5\xC6\xD7]";  // [频谱]
    EXPECT_TRUE(CsvCellEqualsBareOrBracketed(&tilt, 65001, u"Tilt", u'[', u']'));
    // Without the closing bracket the size is 5, not the 6 that "Tilt" in brackets needs.
    EXPECT_FALSE(CsvCellEqualsBareOrBracketed(&open, 65001, u"Tilt", u'[', u']'));
    EXPECT_TRUE(CsvCellEqualsBareOrBracketed(&angle, 65001, u"RBW", u'<', u'>'));
    EXPECT_FALSE(CsvCellEqualsBareOrBracketed(&angle, 65001, u"RBW", u'[', u']'));
    // The brackets are found after decoding, so they work around GBK names as well.
    EXPECT_TRUE(CsvCellEqualsBareOrBracketed(&gbk, 936, u"\u9891\u8C31", u'[', u']'));
    EXPECT_FALSE(CsvCellEqualsBareOrBracketed(nullptr, 936, u"Tilt", u'[', u']'));
    // An absent cell differs even from the empty name.
    EXPECT_FALSE(CsvCellEquals(nullptr, 936, u""));
}

TEST(CsvCellText, EmptyLineCells) {
    const std::string crlf = "\r\n", cr = "\r", empty, lf = "\n";
    EXPECT_TRUE(IsEmptyLineCell(&crlf));
    EXPECT_TRUE(IsEmptyLineCell(&cr));
    EXPECT_FALSE(IsEmptyLineCell(&empty));
    EXPECT_FALSE(IsEmptyLineCell(&lf));
    EXPECT_FALSE(IsEmptyLineCell(nullptr));
}

TEST(CsvCellText, LogTextIsGbkCutWithoutSplittingACharacter) {
    EXPECT_EQ(ToLogText(u"\u4E2D\u6587", 256), "\xD6\xD0\xCE\xC4");
    // Three bytes would end inside the second two-byte character, so that character is dropped
    // whole.
    EXPECT_EQ(ToLogText(u"\u4E2D\u6587", 3), "\xD6\xD0");
    EXPECT_EQ(ToLogText(u"abc", 2), "ab");
}

}  // namespace
