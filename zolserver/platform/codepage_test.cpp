/*
 * Checks the code page conversions against byte strings written out by hand. The strict forms must
 * convert exactly or fail with an empty result, the lossy forms must put one question mark where a
 * bad character stood, and the cuts must end between characters. The last test converts in several
 * threads at once, because the converters are kept per thread.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct RoundTrip {
    const char* name;
    std::string gbk;
    std::string utf8;
    std::u16string utf16;
};

// The row with a NUL passes explicit lengths, since a plain literal would end at that byte; its 4
// GBK bytes match 5 UTF-8 bytes and 3 UTF-16 units.
const RoundTrip kRoundTrips[] = {
    {"empty", "", "", u""},
    {"ascii", "ZolServer 1.0\r\n", "ZolServer 1.0\r\n", u"ZolServer 1.0\r\n"},
    {"chinese", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
    {"euro sign of code page 936", "\x80", "\xE2\x82\xAC", u"\u20AC"},
    {"mixed with NUL", std::string("a\0\xB7\xFE", 4), std::string("a\0\xE6\x9C\x8D", 5),
     std::u16string(u"a\0\u670D", 3)},
};

TEST(CodepageTest, ConvertsBetweenAllThreeEncodings) {
    for (const RoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        std::string s;
        std::u16string w;
        ASSERT_TRUE(GbkToUtf8(c.gbk, s));
        EXPECT_EQ(s, c.utf8);
        ASSERT_TRUE(Utf8ToGbk(c.utf8, s));
        EXPECT_EQ(s, c.gbk);
        ASSERT_TRUE(GbkToUtf16(c.gbk, w));
        EXPECT_EQ(w, c.utf16);
        ASSERT_TRUE(Utf16ToGbk(c.utf16, s));
        EXPECT_EQ(s, c.gbk);
        ASSERT_TRUE(Utf8ToUtf16(c.utf8, w));
        EXPECT_EQ(w, c.utf16);
        ASSERT_TRUE(Utf16ToUtf8(c.utf16, s));
        EXPECT_EQ(s, c.utf8);
    }
}

TEST(CodepageTest, StrictFormsRefuseAndClearOutput) {
    // Both outputs start with text, so that a cleared result differs from an untouched one.
    std::string s = "old";
    std::u16string w = u"old";
    EXPECT_FALSE(GbkToUtf8("a\xFF", s));  // no such GBK byte
    EXPECT_EQ(s, "");
    EXPECT_FALSE(GbkToUtf16("ab\xD6", w));  // a lead byte without its trail
    EXPECT_EQ(w, u"");
    EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80", s));              // an emoji has no GBK form
    EXPECT_FALSE(Utf8ToUtf16("\xC3", w));                        // cut-off sequence
    EXPECT_FALSE(Utf8ToUtf16("\xED\xA0\x80", w));                // encoded surrogate
    EXPECT_FALSE(Utf8ToUtf16("\xC0\xAF", w));                    // overlong form
    EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xD800'), s));  // lone surrogate
    EXPECT_FALSE(Utf16ToGbk(u"\U0001F600", s));
    // The UTF-16 to UTF-8 converter of this thread has just refused a lone surrogate, so this also
    // shows that a failure leaves nothing behind in it.
    ASSERT_TRUE(Utf16ToUtf8(u"\U0001F600", s));
    EXPECT_EQ(s, "\xF0\x9F\x98\x80");
}

TEST(CodepageTest, LossyFormsReplaceEachBadCharacterByOneQuestionMark) {
    EXPECT_EQ(GbkToUtf8Lossy("a\xFF"
                             "b\xD6\xD0"),
              "a?b\xE4\xB8\xAD");
    EXPECT_EQ(GbkToUtf8Lossy("tail\xD6"), "tail?");
    EXPECT_EQ(Utf8ToGbkLossy("x\xF0\x9F\x98\x80y"), "x?y");
    // C3 asks for one continuation byte and finds a bracket, so only C3 is replaced and the
    // bracket survives.
    EXPECT_EQ(Utf8ToGbkLossy("\xC3(\xE4\xB8\xAD"), "?(\xD6\xD0");
    EXPECT_EQ(GbkToUtf16Lossy("\xFF\xCE\xC4"), u"?\u6587");
    EXPECT_EQ(Utf16ToGbkLossy(u"a\U0001F600b"), "a?b");
    EXPECT_EQ(Utf16ToGbkLossy(std::u16string(u"\xDC00z", 2)), "?z");
}

TEST(CodepageTest, LongTextsConvertWhole) {
    // The 20000 bytes of UTF-8 exceed the converter's 4096-byte buffer, so the output comes in
    // five rounds, and a full buffer must not count as a bad character.
    std::string gbk;
    std::string utf8;
    for (int i = 0; i < 5000; ++i) {
        gbk += "\xD6\xD0x";
        utf8 += "\xE4\xB8\xADx";
    }
    std::string s;
    ASSERT_TRUE(GbkToUtf8(gbk, s));
    EXPECT_EQ(s, utf8);
    EXPECT_EQ(Utf8ToGbkLossy(utf8), gbk);
}

TEST(CodepageTest, CutsNeverSplitACharacter) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string gbkCut;
    };
    const Case gbk[] = {
        {"a\xD6\xD0"
         "b",
         0, ""},
        {"a\xD6\xD0"
         "b",
         1, "a"},
        {"a\xD6\xD0"
         "b",
         2, "a"},
        {"a\xD6\xD0"
         "b",
         3, "a\xD6\xD0"},
        {"a\xD6\xD0"
         "b",
         4,
         "a\xD6\xD0"
         "b"},
        {"a\xD6\xD0"
         "b",
         99,
         "a\xD6\xD0"
         "b"},
        // A trail byte in the ASCII range is still the second half of its character.
        {"\xB7\x41\x42", 1, ""},
        {"\xB7\x41\x42", 2, "\xB7\x41"},
    };
    for (const Case& c : gbk) EXPECT_EQ(CutGbk(c.text, c.max), c.gbkCut) << c.max;

    // Characters start at offsets 0, 1 and 4 of 8 bytes, so a cut at 3 falls back to 1 and a cut
    // at 7 to 4.
    const std::string u = "a\xE4\xB8\xAD\xF0\x9F\x98\x80";
    EXPECT_EQ(CutUtf8(u, 1), "a");
    EXPECT_EQ(CutUtf8(u, 3), "a");
    EXPECT_EQ(CutUtf8(u, 4), "a\xE4\xB8\xAD");
    EXPECT_EQ(CutUtf8(u, 7), "a\xE4\xB8\xAD");
    EXPECT_EQ(CutUtf8(u, 8), u);
}

TEST(CodepageTest, ThreadsConvertIndependently) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the counts are read after the joins, so no lock
    // is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 2000; ++i) {
                std::string s;
                if (!GbkToUtf8("\xD6\xD0\xCE\xC4", s) || s != "\xE4\xB8\xAD\xE6\x96\x87") ++failures[t];
                if (GbkToUtf8("\xFF", s)) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace platform
