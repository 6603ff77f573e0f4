/*
 * Runs Utf8TextCarry and IsValidUtf8 over tables of byte strings. The carry cases pass a list of
 * reads through one object, so bytes kept back from one read have to come out with a later one, or
 * as a replacement character once they can no longer be completed. Measuring and writing get the
 * same arguments, in that order, and must agree on the length. The validity cases keep no state:
 * there a cut-off sequence is simply invalid, where the carry would hold it.
 */
#include "utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// U+FFFD takes three bytes in UTF-8, so one replaced byte makes the text two bytes longer.
const std::string kReplacement = "\xEF\xBF\xBD";

std::string R(int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += kReplacement;
    return s;
}

// Runs the reads through one carry, as one target connection does, and returns the text of each read.
std::vector<std::string> Sanitize(const std::vector<std::string>& reads, bool flushAtEnd) {
    // One carry serves all the reads; a new one per read would lose the held bytes between them.
    Utf8TextCarry carry;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(reads[i].data());
        // Only the last read can flush, so a case that wants to flush with no new data ends with
        // an empty read.
        const bool flush = flushAtEnd && i + 1 == reads.size();
        const std::size_t measured = carry.MeasureText(data, reads[i].size(), flush);
        // The eight '#' bytes behind the measured length are a guard zone: they must still be
        // there after the write.
        std::string text(measured + 8, '#');
        const std::size_t written =
            carry.WriteText(data, reads[i].size(), flush, reinterpret_cast<std::uint8_t*>(text.data()));
        EXPECT_EQ(written, measured) << "read " << i;
        EXPECT_EQ(text.substr(written), std::string(8, '#')) << "wrote past its measure";
        text.resize(written);
        out.push_back(text);
    }
    return out;
}

// The reads and texts run in parallel: texts[i] is what reads[i] yields, and an empty text means
// that the read was held whole or had nothing to give.
struct CarryCase {
    const char* name;
    std::vector<std::string> reads;
    bool flush;
    std::vector<std::string> texts;
};

TEST(Utf8TextCarry, Table) {
    // The number of replacements follows the longest valid start. E2 82 41 gives one and then "A",
    // since E2 82 could have begun a character; E0 80 80 gives three, since 80 may not follow E0
    // and so each byte fails alone.
    const CarryCase cases[] = {
        {"ascii", {"hello"}, false, {"hello"}},
        {"valid multibyte",
         {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
         false,
         {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}},
        {"two-byte split", {"h\xC3", "\xA9llo"}, false, {"h", "\xC3\xA9llo"}},
        {"four-byte split 1|3", {"\xF0", "\x9F\x98\x80!"}, false, {"", "\xF0\x9F\x98\x80!"}},
        {"four-byte split 2|2", {"a\xF0\x9F", "\x98\x80"}, false, {"a", "\xF0\x9F\x98\x80"}},
        {"four-byte split 3|1", {"\xF0\x9F\x98", "\x80"}, false, {"", "\xF0\x9F\x98\x80"}},
        {"split over three reads", {"\xE2", "\x82", "\xAC"}, false, {"", "", "\xE2\x82\xAC"}},
        {"lone 0xFF",
         {"a\xFF"
          "b"},
         false,
         {"a" + R(1) + "b"}},
        {"overlong slash", {"\xC0\xAF"}, false, {R(2)}},
        {"overlong three-byte", {"\xE0\x80\x80"}, false, {R(3)}},
        {"overlong four-byte", {"\xF0\x80\x80\x80"}, false, {R(4)}},
        {"surrogate", {"\xED\xA0\x80"}, false, {R(3)}},
        {"above U+10FFFF", {"\xF4\x90\x80\x80"}, false, {R(4)}},
        {"no lead byte F5", {"\xF5\x80"}, false, {R(2)}},
        {"stray continuations", {"\x80\x80"}, false, {R(2)}},
        {"sequence broken inside a read", {"\xE2\x82\x41"}, false, {R(1) + "A"}},
        {"held sequence broken by the next read", {"\xE2\x82", "x"}, false, {"", R(1) + "x"}},
        {"held lead then another lead", {"\xC3", "\xC3\xA9"}, false, {"", R(1) + "\xC3\xA9"}},
        {"incomplete at the end is held, not replaced", {"ok\xF0\x9F\x98"}, false, {"ok"}},
        {"flush replaces the held start", {"ok\xF0\x9F\x98", ""}, true, {"ok", R(1)}},
        {"flush with nothing held", {"ok", ""}, true, {"ok", ""}},
        {"flush completes nothing new", {"\xE2\x82", "\xAC"}, true, {"", "\xE2\x82\xAC"}},
        {"nul is text", {std::string("a\0b", 3)}, false, {std::string("a\0b", 3)}},
        {"long ascii run around a split",
         {std::string(37, 'x') + "\xC3", "\xA9" + std::string(19, 'y')},
         false,
         {std::string(37, 'x'), "\xC3\xA9" + std::string(19, 'y')}},
    };
    for (const auto& c : cases) EXPECT_EQ(Sanitize(c.reads, c.flush), c.texts) << c.name;
}

TEST(Utf8TextCarry, MeasureChangesNothing) {
    Utf8TextCarry carry;
    const std::string start = "\xE2\x82";
    std::uint8_t out[16];
    // No text comes out of this write, but it leaves the two bytes held that the measurements
    // below count.
    carry.WriteText(reinterpret_cast<const std::uint8_t*>(start.data()), start.size(), false, out);
    ASSERT_EQ(carry.HeldBytes(), 2u);
    const std::string end = "\xAC";
    const auto* data = reinterpret_cast<const std::uint8_t*>(end.data());
    // Two held bytes and one new one make the three-byte euro sign. Asking twice shows that
    // measuring does not use up the held bytes.
    EXPECT_EQ(carry.MeasureText(data, 1, false), 3u);
    EXPECT_EQ(carry.MeasureText(data, 1, false), 3u);
    EXPECT_EQ(carry.HeldBytes(), 2u);
    EXPECT_EQ(carry.WriteText(data, 1, false, out), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "\xE2\x82\xAC");
    EXPECT_EQ(carry.HeldBytes(), 0u);
}

}  // namespace

namespace {

// The valid rows sit right at the limits, such as F4 8F BF BF against F4 90 80 80, so a range
// check that is off by one fails a row.
TEST(IsValidUtf8, Table) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},            // été
        {"\xE2\x82\xAC", true},                 // U+20AC
        {"\xF0\x9F\x98\x80", true},             // U+1F600
        {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF, the last
        {"\xED\x9F\xBF", true},                 // U+D7FF, just before the surrogates
        {"\xFF", false},                        // never in UTF-8
        {"\x80", false},                        // a continuation without a start
        {"\xC3", false},                        // cut off
        {"\xE2\x82", false},                    // cut off
        {"\xC0\xAF", false},                    // overlong '/'
        {"\xE0\x80\xAF", false},                // overlong
        {"\xED\xA0\x80", false},                // a surrogate
        {"\xF4\x90\x80\x80", false},            // above U+10FFFF
        {"ok\xCE\xBA\xE1\xBD\xB9\xCF", false},  // valid, then cut off at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), c.valid)
            << testing::PrintToString(c.bytes);
    }
}

}  // namespace
