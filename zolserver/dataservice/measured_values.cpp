/*
 * Reads the text cells of measured values by their first and last characters, then takes them
 * apart. Both cell readers trim the text and settle the no-value marks first, so the later steps
 * can rely on at least one character. The frequency reader strips signs and blanks and hands a
 * number with a unit to the decimal shift, which works on digits as text and so loses no
 * precision. No state is kept between calls.
 */
#include "dataservice/measured_values.h"

#include <cwctype>

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsSpace(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Only the text is folded to upper case, so the suffix must be given in capitals.
bool EndsWithNoCase(const std::u16string& text, std::u16string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (Upper(text[text.size() - suffix.size() + i]) != suffix[i]) return false;
    }
    return true;
}

std::u16string Trimmed(const std::u16string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool IsNoValueMark(const std::u16string& t) { return t.empty() || t == u"--.-" || t == u"---"; }

}  // namespace

// On false, `out` is left as it was. A negative `places` shifts nothing.
bool ShiftDecimalText(const std::u16string& number, int places, std::u16string& out) {
    std::size_t i = 0;
    const bool negative = !number.empty() && number[0] == u'-';
    if (negative) i = 1;
    std::u16string whole;
    std::u16string fraction;
    bool point = false;
    for (; i < number.size(); ++i) {
        const char16_t c = number[i];
        if (c == u'.' && !point) {
            point = true;
        } else if (IsDigit(c)) {
            (point ? fraction : whole).push_back(c);
        } else {
            return false;
        }
    }
    if (whole.empty() && fraction.empty()) return false;
    // Each step moves one digit across the point, or a zero once the fraction is used up: "1.5" by
    // 6 goes from 1|5 to 15, then to 1500000.
    while (places-- > 0) {
        whole.push_back(fraction.empty() ? u'0' : fraction.front());
        if (!fraction.empty()) fraction.erase(0, 1);
    }
    // Leading zeros go, but one stays for a zero whole part: "0.0000015" by 6 is 0000001|5 here
    // and ends as "1.5".
    const std::size_t digit = whole.find_first_not_of(u'0');
    whole = digit == std::u16string::npos ? std::u16string(1, u'0') : whole.substr(digit);
    while (!fraction.empty() && fraction.back() == u'0') fraction.pop_back();
    out.clear();
    // A zero result carries no minus: "-0.0" gives "0".
    if (negative && (whole != u"0" || !fraction.empty())) out.push_back(u'-');
    out += whole;
    if (!fraction.empty()) out += u"." + fraction;
    return true;
}

bool FrequencyTextToHz(std::u16string text, int& relation, std::u16string& normalized) {
    relation = kRelationPlain;
    normalized.clear();
    const std::u16string t = Trimmed(text);
    if (IsNoValueMark(t)) {
        relation = kRelationNoValue;
        return true;
    }
    const char16_t first = t.front();
    const char16_t last = t.back();
    const bool hz = EndsWithNoCase(t, u"HZ");
    bool accepted = false;
    // The first character decides which endings are allowed. A unit needs a relation or tolerance
    // sign before it, so "±1.5MHz" passes and "12.5 MHz" is refused.
    if (first == u'>' || first == u'<') {
        accepted = last == u'%' || IsDigit(last) || hz;
    } else if (first == u'+' || first == u'-') {
        accepted = IsDigit(last);
    } else if (first == u'±') {
        accepted = IsDigit(last) || hz;
    } else if (IsDigit(first)) {
        accepted = last == u'%' || IsDigit(last);
    }
    if (!accepted) {
        relation = kRelationRefused;
        normalized = t;
        return false;
    }
    std::u16string bare;
    for (char16_t c : t) {
        if (c == u'>') {
            relation = kRelationGreater;
        } else if (c == u'<') {
            // A minus is not dropped here, so "<-60" gives kRelationLess and "-60".
            relation = kRelationLess;
        } else if (c != u'%' && c != u'+' && c != u'±' && !IsSpace(c)) {
            bare.push_back(c);
        }
    }
    int places = -1;
    std::size_t unitLength = 0;
    // The longer units are tested first, since both also end in HZ.
    if (EndsWithNoCase(bare, u"KHZ")) {
        places = 3;
        unitLength = 3;
    } else if (EndsWithNoCase(bare, u"MHZ")) {
        places = 6;
        unitLength = 3;
    } else if (EndsWithNoCase(bare, u"HZ")) {
        places = 0;
        unitLength = 2;
    }
    // Without a unit the text is passed on without a check that it is a decimal number.
    if (places < 0) {
        normalized = bare;
        return true;
    }
    // The unit's scale is applied to the number, so that the value is in hertz.
    if (!ShiftDecimalText(bare.substr(0, bare.size() - unitLength), places, normalized)) {
        // The relation may already hold a sign's value by now, so it is overwritten.
        relation = kRelationRefused;
        normalized = t;
        return false;
    }
    return true;
}

bool IsMeasuredValueText(std::u16string text, std::u16string& value, std::u16string& unit) {
    value.clear();
    unit.clear();
    const std::u16string t = Trimmed(text);
    if (IsNoValueMark(t)) return true;
    const char16_t first = t.front();
    if (first != u'+' && first != u'-' && !IsDigit(first)) return false;
    // A text that ends in a digit is taken whole, even with letters inside: "1a2" is all value.
    if (IsDigit(t.back())) {
        value = t;
        return true;
    }
    std::size_t cut = 0;
    while (cut < t.size() && (IsDigit(t[cut]) || t[cut] == u'+' || t[cut] == u'-' || t[cut] == u'.')) ++cut;
    // Reached when the text ends in a sign or a point, as "5." does: there is no unit to split
    // off.
    if (cut == t.size()) {
        value = t;
        return true;
    }
    value = Trimmed(t.substr(0, cut));
    unit = Trimmed(t.substr(cut));
    return true;
}
