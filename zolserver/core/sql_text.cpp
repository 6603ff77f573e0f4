/*
 * Both functions report refusal through their return value: a number reaches `value` only after
 * the whole text has parsed, while `quoted` is emptied before the name is checked.
 */
#include "core/sql_text.h"

#include <charconv>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool ParseSqlInteger(std::string_view text, std::int64_t& value) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    // One sign at most: from_chars takes a '-' of its own but no '+'.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // With the '+' gone, from_chars would accept a following '-' and "+-1" would parse as -1.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
    }
    if (text.empty()) return false;
    std::int64_t parsed = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed, 10);
    // `ptr` short of `end` means leftover text: "12abc" parses as 12 and stops at 'a'.
    if (ec != std::errc() || ptr != end) return false;
    value = parsed;
    return true;
}

bool QuoteSqlIdentifier(std::string_view name, std::string& quoted) {
    quoted.clear();
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    quoted.reserve(name.size() + 2);
    quoted.push_back('`');
    for (char c : name) {
        if (c == '`') quoted.push_back('`');
        quoted.push_back(c);
    }
    quoted.push_back('`');
    return true;
}
