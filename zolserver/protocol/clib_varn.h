// Narrow-text utilities of the command-definition loader and the line parser. A blank is a space,
// CR, LF or TAB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Clib_varn {
public:
    virtual ~Clib_varn() = default;

    // Index of the first `pattern` in `text` at or after `start`; -1 when there is none.
    static int FindText(std::string_view text, std::string_view pattern, int start);

    // The value of "key = value<terminator>": from three characters after the first `key` up to the
    // first `terminator` at or after the key. False when the key or the terminator is absent; empty
    // when the terminator comes before the value's start.
    static bool GetKeyValue(std::string_view text, std::string_view key, std::string_view terminator,
                            std::string& out);

    static void ToUpper(std::string& s);
    static void TrimLeft(std::string& s);
    static void TrimRight(std::string& s);
    static void TrimLeftText(char* text);
    static void TrimRightText(char* text);
    static void ReplaceChar(std::string& s, char from, char to);

    static bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }
    static void Trim(std::string& s) {
        TrimRight(s);
        TrimLeft(s);
    }
};

// The decimal value of a text: leading blanks skipped, an optional sign, then the digits up to the
// first other character; 0 without digits. Saturates at the limits of the type.
std::int64_t DecimalValueOf(std::string_view text);
