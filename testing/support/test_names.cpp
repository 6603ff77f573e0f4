/*
 * Builds the name in one pass, adding '_' only after a letter or digit, so leading separators
 * leave nothing.
 */
#include "test_names.h"

namespace zoltest {

std::string TestNameFromText(std::string_view text) {
    std::string name;
    for (char ch : text) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
            name += ch;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    return name;
}

}  // namespace zoltest
