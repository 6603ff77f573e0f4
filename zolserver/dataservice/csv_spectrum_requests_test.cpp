/*
 * Checks from one table that only the first blank splits a setting ("1  MHz" keeps its second
 * blank), and that text without a blank yields two empty strings.
 */
#include "dataservice/csv_spectrum_requests.h"

#include <gtest/gtest.h>

namespace {

TEST(SpectrumSettingTexts, BeforeTheBlankAndValueWithUnit) {
    struct Case {
        std::u16string text;
        std::u16string before;
        std::u16string joined;
    } cases[] = {
        {u"3 kHz", u"3", u"3KHZ"},        {u"3kHz", u"", u""},         {u" 3 kHz", u"", u"3 KHZ"},
        {u"20.9 ms", u"20.9", u"20.9MS"}, {u"1  MHz", u"1", u"1 MHZ"}, {u"", u"", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextBeforeBlank(c.text), c.before);
        EXPECT_EQ(SplitValueAndUnit(c.text), c.joined);
    }
}

}  // namespace
