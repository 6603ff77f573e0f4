/*
 * Checks slot parsing and both table lookups together: each case gives a text with the directory
 * and file name it must select, and one parameterized test runs them all.
 */
#include "history/ftp_plan_slots.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct SlotCase {
    const char* text;
    const char16_t* directory;
    const char16_t* fileName;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SlotCase; failures then show the quoted text instead of raw bytes.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class PlanSlotTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(PlanSlotTest, SlotTextSelectsDirectoryAndPlanFile) {
    // The left side is a std::u16string, so this compares characters, not pointers.
    EXPECT_EQ(GetPlanSlotDirectory(GetParam().text), GetParam().directory);
    EXPECT_EQ(GetPlanSlotFileName(GetParam().text), GetParam().fileName);
}

// The last case, 4294967297, is 2^32 + 1: a parser that wrapped at 32 bits would select slot 1
// instead of 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, PlanSlotTest,
    ::testing::Values(
        SlotCase{"0", u"//file//file-a//", u"user_a.pln"}, SlotCase{"1", u"//file//file-b//", u"user_b.pln"},
        SlotCase{"5", u"//file//file-f//", u"user_f.pln"}, SlotCase{"11", u"//file//file-l//", u"user_l.pln"},
        // Read as atoi reads: blanks, a sign, the digits up to the first other character.
        SlotCase{"3abc", u"//file//file-d//", u"user_d.pln"},
        SlotCase{"  7", u"//file//file-h//", u"user_h.pln"},
        SlotCase{"+10", u"//file//file-k//", u"user_k.pln"},
        SlotCase{"010", u"//file//file-k//", u"user_k.pln"},
        SlotCase{"9.9", u"//file//file-j//", u"user_j.pln"},
        // Anything else is slot 0.
        SlotCase{"12", u"//file//file-a//", u"user_a.pln"},
        SlotCase{"-1", u"//file//file-a//", u"user_a.pln"}, SlotCase{"", u"//file//file-a//", u"user_a.pln"},
        SlotCase{"x", u"//file//file-a//", u"user_a.pln"}, SlotCase{"x3", u"//file//file-a//", u"user_a.pln"},
        SlotCase{"99999999999999999999", u"//file//file-a//", u"user_a.pln"},
        SlotCase{"4294967297", u"//file//file-a//", u"user_a.pln"}));

}  // namespace
