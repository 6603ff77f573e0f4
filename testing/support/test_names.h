// Names for parameterised test cases, made from their descriptions.
#pragma once

#include <string>
#include <string_view>

namespace zoltest {

// Letters and digits kept, every other run of characters one '_': "two columns swapped (Id)"
// gives "two_columns_swapped_Id_".
std::string TestNameFromText(std::string_view text);

}  // namespace zoltest
