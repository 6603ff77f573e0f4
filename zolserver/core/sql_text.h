// Text helpers for SQL statement pieces that need no connection: numbers parsed before they enter
// a statement, identifiers quoted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A decimal integer that is to stand in a statement as a number. Blanks around it are allowed,
// nothing else: "12abc", "", "1 or 1=1" and values outside the 64-bit range are refused.
bool ParseSqlInteger(std::string_view text, std::int64_t& value);

// `name` quoted with backticks, a backtick inside it doubled. False for an empty name or one that
// holds a NUL byte (the statement would end there).
bool QuoteSqlIdentifier(std::string_view name, std::string& quoted);
