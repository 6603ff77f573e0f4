// Narrow-text utilities of the command-definition loader and the line parser. A blank is a space,
// CR, LF or TAB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The blank and DecimalValueOf, with which the loader reads its numbers, are the whole service's.
#include "core/text_helpers.h"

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

    static bool IsBlank(char c) { return IsNarrowBlank(c); }
    static void Trim(std::string& s) {
        TrimRight(s);
        TrimLeft(s);
    }
};
