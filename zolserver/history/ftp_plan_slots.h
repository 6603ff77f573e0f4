// The twelve user plan slots of a KT150 analyzer: slot number text -> directory and plan file.
#pragma once

#include <string>
#include <string_view>

// The slot text as a client sent it, read as a decimal number the way atoi reads it; 0 to 11
// select that slot, anything else slot 0.
std::u16string GetPlanSlotDirectory(std::string_view slotText);  // "//file//file-a//" ...
std::u16string GetPlanSlotFileName(std::string_view slotText);   // "user_a.pln" ...
