// Matching of received command lines against the loaded definitions.
#include "protocol/command_dictionary.h"
#include "protocol/scpi_number.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gate for the float and integer types: text such as "MAX" must fail here so that a later type or
// parameter record can take it. A number starting with '.' does not pass.
bool StartsNumber(const std::string& text) {
    return !text.empty() && (IsDigit(text[0]) || text[0] == '+' || text[0] == '-');
}

// Decimal places by which a unit scales its number. 0 means the code is recorded but the number
// stays as it is.
int ShiftOfUnitCode(std::int32_t code) {
    switch (code) {
        case 8:
        case 11:
            return 3;
        case 9:
        case 12:
            return 6;
        case 10:
        case 13:
            return 9;
        default:
            return 0;
    }
}

}  // namespace

// Appends to `out` without clearing it, and the result is true when `out` holds anything at the
// end, so callers pass an empty vector. On false it may still hold commands from earlier segments;
// HandleLine clears it then.
bool Cdev_scpi::ParseCommandText(std::vector<ScpiParsedCommandRecord>& out, std::string_view text) const {
    if (text.find(lineTerminator) == std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(lineTerminator, start);
        // Bytes after the last terminator are ignored, which is why HandleLine adds CR LF to the
        // line again.
        if (end == std::string_view::npos) break;
        std::string segment(text.substr(start, end - start));
        start = end + lineTerminator.size();
        if (segment.empty()) continue;
        NormalizeBlanks(segment);
        Clib_varn::Trim(segment);
        ScpiSplitCommand split = SplitCommandText(segment);

        bool anyCandidate = false;
        // The search does not stop at the first match: each record that accepts the segment adds
        // its own parsed command, in the order of the records.
        for (const ScpiCommandRecord& record : commandRecords) {
            if (!KeywordsMatch(record, split.keywords)) continue;
            anyCandidate = true;
            ScpiParsedCommandRecord parsed;
            parsed.commandCode = record.commandCode;
            bool query = !record.longKeywords.empty() && record.longKeywords.back() == "?";
            bool accepted;
            if (!split.parameters.empty()) {
                bool lastMatched = false;
                for (std::size_t i = 0; i < split.parameters.size(); ++i) {
                    lastMatched = MatchParameter(record, split.parameters[i], split.levels[i], parsed);
                }
                // A record without parameters refuses a segment that has some, even a query. For
                // the others the match of the last parameter counts, and a query is accepted
                // whether or not its parameters matched.
                accepted = !record.parameters.empty() && (lastMatched || query);
            } else {
                // With no parameters received, the first parameter record decides: if it is
                // optional, the command may come bare.
                accepted = record.parameters.empty() || record.parameters.front().optional.front() || query;
            }
            if (accepted) out.push_back(std::move(parsed));
        }
        // Unknown keywords end the whole text. Known keywords with refused parameters only add
        // nothing, and the final check on `out` decides.
        if (!anyCandidate) return false;
    }
    return !out.empty();
}

// Each parameter gets a level: the index of the keyword its digits were attached to, or -1 when it
// came after the blank. "MEAS2:POW? 50" gives keywords MEAS, POW, ?, parameters 2 and 50, and
// levels 0 and -1.
ScpiSplitCommand Cdev_scpi::SplitCommandText(std::string_view command) const {
    ScpiSplitCommand split;
    std::string text(command);
    Clib_varn::ReplaceChar(text, '\t', ' ');
    std::size_t pos = 0;
    if (!text.empty() && text[0] == keywordSeparator) pos = 1;

    for (;;) {
        std::size_t sep = text.find(keywordSeparator, pos);
        if (sep == std::string::npos) break;
        std::string keyword = text.substr(pos, sep - pos);
        Clib_varn::Trim(keyword);
        Clib_varn::ToUpper(keyword);
        std::size_t stop = keyword.find_first_of("0123456789 ");
        // In "FILE:PATH C:/x" the second ':' yields "PATH C", whose blank shows that the keywords
        // have ended. pos still points at PATH, so the code below splits at the blank and "C:/x"
        // stays whole.
        if (stop != std::string::npos && keyword[stop] == ' ') break;  // the parameters hold the ':'
        if (stop != std::string::npos) {
            split.parameters.push_back(keyword.substr(stop));
            split.levels.push_back(static_cast<std::int32_t>(split.keywords.size()));
            keyword.resize(stop);
        }
        split.keywords.push_back(keyword);
        pos = sep + 1;
    }

    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t space = text.find(' ', pos);
    std::string keyword = text.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        if (IsDigit(keyword[i])) {
            split.parameters.push_back(keyword.substr(i));
            split.levels.push_back(static_cast<std::int32_t>(split.keywords.size()));
            keyword.resize(i);
            break;
        }
    }
    Clib_varn::Trim(keyword);
    Clib_varn::ToUpper(keyword);
    // The question mark becomes a keyword level of its own. A lone "?" is pushed as it is, so
    // "FOO:?" and "FOO?" give the same keywords.
    if (keyword.size() > 1 && keyword.back() == '?') {
        keyword.pop_back();
        split.keywords.push_back(keyword);
        split.keywords.push_back("?");
    } else {
        split.keywords.push_back(keyword);
    }

    if (space != std::string::npos) {
        std::string rest = text.substr(space + 1);
        std::size_t start = 0;
        bool first = true;
        for (;;) {
            std::size_t comma = rest.find(parameterSeparator, start);
            std::string piece =
                rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            Clib_varn::Trim(piece);
            // A question mark set off by a blank still makes a query: "FREQ ?" equals "FREQ?".
            // With a comma, "FREQ ?MAX,2" gives the query and the parameters MAX and 2; without
            // one, "?MAX" stays an ordinary parameter.
            if (first && piece == "?") {
                split.keywords.push_back("?");
            } else if (first && comma != std::string::npos && !piece.empty() && piece[0] == '?') {
                split.keywords.push_back("?");
                piece.erase(0, 1);
                Clib_varn::Trim(piece);
                split.parameters.push_back(piece);
                split.levels.push_back(-1);
            } else {
                // Empty pieces are kept, so "1,,2" gives three parameters.
                split.parameters.push_back(piece);
                split.levels.push_back(-1);
            }
            first = false;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return split;
}

// Walks both lists in step and skips an optional level that the received keyword does not match:
// FREQ against [SOURce:]FREQuency passes over SOURce. There is no going back once a level is
// passed. The comparison is exact, which relies on SplitCommandText having uppercased the
// keywords.
bool Cdev_scpi::KeywordsMatch(const ScpiCommandRecord& record,
                              const std::vector<std::string>& received) const {
    std::size_t k = 0;
    const std::size_t levels = record.longKeywords.size();
    for (std::size_t r = 0; r < received.size();) {
        if (k >= levels) return false;
        if (received[r] == record.shortKeywords[k] || received[r] == record.longKeywords[k]) {
            ++r;
            ++k;
        } else if (record.optional[k]) {
            ++k;
        } else {
            return false;
        }
    }
    if (k == levels) return true;
    // Levels are left over. For OPTional[:LEVel]:SET, a bare OPT stops at LEVel, which is
    // optional, but SET behind it is not, so the match fails.
    if (!record.optional[k]) return false;
    return k + 1 >= levels || record.optional[k + 1];
}

// ScpiNoValue doubles as "not found", so a constant defined with that value could not be matched.
std::int32_t Cdev_scpi::FindConstantValue(std::string_view parameter, const ScpiParameterRecord& record) {
    for (std::size_t i = 0; i < record.longNames.size(); ++i) {
        if (parameter == record.shortNames[i] || parameter == record.longNames[i]) return record.values[i];
    }
    return ScpiNoValue;
}

// Tries the records of this level, and the types of each, in order; the first that fits appends
// one value. Records are not used up, so two numbers at one level can both match the same record.
// Inside the switch, `break` means "try the next type".
bool Cdev_scpi::MatchParameter(const ScpiCommandRecord& record, const std::string& parameter,
                               std::int32_t level, ScpiParsedCommandRecord& parsed) const {
    for (const ScpiParameterRecord& candidate : record.parameters) {
        if (candidate.level != level) continue;
        for (std::int32_t type : candidate.types) {
            switch (type) {
                case kScpiFloat: {
                    if (!StartsNumber(parameter)) break;
                    std::string number = parameter;
                    // Unit codes go to a scratch record first and the number is a copy, so a
                    // failed try leaves neither a stray code in `parsed` nor a cut text for the
                    // next type.
                    ScpiParsedCommandRecord scaled;
                    ApplyUnitSuffix(scaled, number);
                    double value = 0;
                    if (!ReadLeadingDouble(number, value)) break;
                    parsed.unitCodes.insert(parsed.unitCodes.end(), scaled.unitCodes.begin(),
                                            scaled.unitCodes.end());
                    parsed.floatValues.push_back(value);
                    return true;
                }
                case kScpiInteger: {
                    if (!StartsNumber(parameter)) break;
                    std::string number = parameter;
                    ScpiParsedCommandRecord scaled;
                    // Scaling comes before the integer is read: with K as a unit of shift 3,
                    // "2.5K" becomes 2500, where reading first would keep only the 2.
                    ApplyUnitSuffix(scaled, number);
                    std::int64_t value = 0;
                    if (!ReadLeadingInt64(number, value)) break;
                    parsed.unitCodes.insert(parsed.unitCodes.end(), scaled.unitCodes.begin(),
                                            scaled.unitCodes.end());
                    parsed.integerValues.push_back(value);
                    return true;
                }
                case kScpiPercent: {
                    double value = 0;
                    // Text that is no number counts as 0, so this type accepts every parameter and
                    // the types after it are not tried. "50" is stored as 0.5, among the float
                    // values.
                    if (!ReadLeadingDouble(parameter, value)) value = 0;
                    parsed.floatValues.push_back(value * 0.01);
                    return true;
                }
                // Accepts any text, even an empty one, so it hides the types listed after it.
                case kScpiCharacter:
                    parsed.texts.push_back(parameter);
                    return true;
                case kScpiConstant: {
                    std::int32_t value = FindConstantValue(parameter, candidate);
                    if (value == ScpiNoValue) break;
                    // Constants share the list with plain integers: for <ON=1|OFF=0>, ON is stored
                    // as 1.
                    parsed.integerValues.push_back(value);
                    return true;
                }
                default:
                    break;
            }
        }
    }
    return false;
}

void Cdev_scpi::ApplyUnitSuffix(ScpiParsedCommandRecord& parsed, std::string& parameter) const {
    std::size_t prefix = NumericPrefixLength(parameter);
    if (prefix == parameter.size()) return;
    std::string suffix = parameter.substr(prefix);
    // The suffix is cut before the lookup, so an unknown unit is dropped too, with no code
    // recorded and the number unscaled.
    parameter.resize(prefix);
    Clib_varn::TrimLeft(suffix);
    Clib_varn::ToUpper(suffix);
    for (std::size_t i = 0; i < unitNames.size(); ++i) {
        if (unitNames[i] != suffix) continue;
        parsed.unitCodes.push_back(unitValues[i]);
        int shift = ShiftOfUnitCode(unitValues[i]);
        if (shift > 0) {
            // Only the mantissa is shifted and the rest is put back behind it: "1.5E2" shifted by
            // 3 becomes 1500 followed by E2.
            std::size_t mantissa = MantissaLength(parameter);
            std::string number = parameter.substr(0, mantissa);
            ShiftDecimalPoint(number, shift);
            parameter = number + parameter.substr(mantissa);
        }
        return;
    }
}
