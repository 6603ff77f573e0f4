// The measured-value texts of the CSV history files: a relation sign ("> 50", "<-3"), the
// tolerance sign, a percentage, a frequency unit, and the marks "--.-" and "---" for no value.
// Pure text functions, callable from any thread.
#pragma once

#include <string>

enum MeasuredRelation : int {
    kRelationPlain = 0,
    kRelationGreater = 1,
    kRelationLess = -1,
    kRelationNoValue = -999,
    kRelationRefused = -9999,
};

// The cell as a relation and a bare number text. A value with a kHz, MHz or Hz unit is given in
// whole hertz (its number scaled exactly: "1.5 MHz" is "1500000"). False for a text that is no
// measured value (relation kRelationRefused, normalized the trimmed text); a no-value mark is
// true with kRelationNoValue and an empty text.
bool FrequencyTextToHz(std::u16string text, int& relation, std::u16string& normalized);

// The cell as a number text and a unit text ("-3.5 dBmV": "-3.5" and "dBmV"); a no-value mark
// is true with both empty; false (both empty) when the text does not begin with a sign or digit.
bool IsMeasuredValueText(std::u16string text, std::u16string& value, std::u16string& unit);

// A decimal number text ("-12.5") times 10^places, exactly ("1.5" and 6 give "1500000"); false
// when the text is no decimal number.
bool ShiftDecimalText(const std::u16string& number, int places, std::u16string& out);
