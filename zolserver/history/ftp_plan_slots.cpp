/*
 * Turns the slot number text sent by a client into a remote directory and a plan file name. Both
 * lookups parse the text with SlotIndex and use the result as an index into parallel tables, so
 * one text gives a matching pair: "3abc" reads as 3 and gives file-d and user_d.pln.
 */
#include "history/ftp_plan_slots.h"

#include <cstdint>

namespace {

constexpr int kPlanSlotCount = 12;

constexpr const char16_t* kSlotDirectories[kPlanSlotCount] = {
    u"//file//file-a//", u"//file//file-b//", u"//file//file-c//", u"//file//file-d//",
    u"//file//file-e//", u"//file//file-f//", u"//file//file-g//", u"//file//file-h//",
    u"//file//file-i//", u"//file//file-j//", u"//file//file-k//", u"//file//file-l//",
};

constexpr const char16_t* kSlotFileNames[kPlanSlotCount] = {
    u"user_a.pln", u"user_b.pln", u"user_c.pln", u"user_d.pln", u"user_e.pln", u"user_f.pln",
    u"user_g.pln", u"user_h.pln", u"user_i.pln", u"user_j.pln", u"user_k.pln", u"user_l.pln",
};

// atoi's reading: leading white space, an optional sign, the digits up to the first other
// character. Saturates instead of overflowing; any out-of-range number selects slot 0 anyway.
int SlotIndex(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Tested after each digit, so value never passes 119 (11 * 10 + 9) however long the text
        // is. Leading zeros do no harm: "010" goes 0, 1, 10.
        if (value >= kPlanSlotCount) return 0;
    }
    // No digits leaves value at 0, which is also slot 0.
    return negative ? 0 : static_cast<int>(value);
}

}  // namespace

std::u16string GetPlanSlotDirectory(std::string_view slotText) {
    return kSlotDirectories[SlotIndex(slotText)];
}

std::u16string GetPlanSlotFileName(std::string_view slotText) { return kSlotFileNames[SlotIndex(slotText)]; }
