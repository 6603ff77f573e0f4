/*
 * Checks the two cell readers against tables of texts, each row giving the expected outputs and
 * return value. The rows cover the no-value marks, signs, percentages, units and refused texts.
 */
#include "dataservice/measured_values.h"

#include <gtest/gtest.h>

namespace {

// The refused rows fail at different steps: "12.5 MHz", "+5dB" and "abc" at the check of the first
// and last characters, "> 1.2.3 MHz" only at the decimal shift, after its sign had set the
// relation.
TEST(MeasuredValues, FrequencyTextToHz) {
    struct Case {
        std::u16string text;
        int relation;
        std::u16string normalized;
        bool result;
    } cases[] = {
        {u"  --.-  ", kRelationNoValue, u"", true},
        {u"", kRelationNoValue, u"", true},
        {u"---", kRelationNoValue, u"", true},
        {u"55.25", 0, u"55.25", true},
        {u"-3.5", 0, u"-3.5", true},
        {u"+7", 0, u"7", true},
        {u"> 50", 1, u"50", true},
        {u"<-60", -1, u"-60", true},
        {u"45%", 0, u"45", true},
        {u"1.5%", 0, u"1.5", true},
        // A unit scales the number to whole hertz.
        {u"> 100 kHz", 1, u"100000", true},
        {u"±1.5MHz", 0, u"1500000", true},
        {u"±1.001 MHz", 0, u"1001000", true},
        {u"<0.0000015MHz", -1, u"1.5", true},
        {u"±200Hz", 0, u"200", true},
        {u"> 1.2.3 MHz", kRelationRefused, u"> 1.2.3 MHz", false},
        {u"12.5 MHz", kRelationRefused, u"12.5 MHz", false},
        {u"+5dB", kRelationRefused, u"+5dB", false},
        {u"abc", kRelationRefused, u"abc", false},
    };
    for (const Case& c : cases) {
        // The outputs start with values that no row expects, so a path that leaves one unset fails
        // the test.
        int relation = 42;
        std::u16string normalized = u"x";
        EXPECT_EQ(FrequencyTextToHz(c.text, relation, normalized), c.result);
        EXPECT_EQ(relation, c.relation);
        EXPECT_EQ(normalized, c.normalized);
    }
}

// "1a2" and "5." pin the cases without a split, and a refused text must leave both outputs empty.
TEST(MeasuredValues, IsMeasuredValueText) {
    struct Case {
        std::u16string text;
        std::u16string value;
        std::u16string unit;
        bool result;
    } cases[] = {
        {u"---", u"", u"", true},
        {u"12.3", u"12.3", u"", true},
        {u"-3.5 dBmV", u"-3.5", u"dBmV", true},
        {u"60dBμV", u"60", u"dBμV", true},
        {u"1a2", u"1a2", u"", true},
        {u"5.", u"5.", u"", true},
        {u"dBmV 3", u"", u"", false},
        {u"PASS", u"", u"", false},
    };
    for (const Case& c : cases) {
        std::u16string value = u"x";
        std::u16string unit = u"y";
        EXPECT_EQ(IsMeasuredValueText(c.text, value, unit), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(unit, c.unit);
    }
}

}  // namespace
