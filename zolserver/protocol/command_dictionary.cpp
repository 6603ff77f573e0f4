/*
 * Turns a project file and the definition file it names into the lists that received commands are
 * matched against. LoadDefinitions gets the mode and the file name first, then hands over the
 * definition text line by line; a header in braces sets currentSection, which decides how
 * ParseSectionLine reads the lines below it. Types, constants and units go into lists, while a
 * command line becomes one ScpiCommandRecord whose parameter alternatives are looked up in those
 * lists at once. So order counts: the mode must be set before names are stored, and types and
 * constants must stand above the commands that use them.
 */
#include "protocol/command_dictionary.h"

#include <fstream>
#include <iterator>

#include "core/text_helpers.h"
#include "platform/program_path.h"

// g_scpiDictionary is built with the other global objects, in their order.

namespace {

constexpr std::size_t kProjectValueBytes = 259;  // a 260-byte buffer with its NUL

struct SectionName {
    const char* text;
    ScpiItemType type;
};
constexpr SectionName kSections[] = {
    {"inner float", kScpiFloat},
    {"inner percent", kScpiPercent},
    {"inner integer", kScpiInteger},
    {"inner character", kScpiCharacter},
    {"const", kScpiConstant},
    {"command", kScpiCommand},
    {"unit", kScpiUnit},
};

// The whole file as text, CR LF read as LF. False when it cannot be opened or read.
bool ReadTextFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    text.clear();
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays in the text.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text += raw[i];
    }
    return true;
}

bool IsBracket(char c) { return c == '[' || c == ']'; }

// Takes off a single bracket of either kind, then the blanks it leaves bare: "C[" from "C[:D]"
// becomes "C".
void DropOneBracketAtEnd(std::string& s) {
    if (!s.empty() && IsBracket(s.back())) {
        s.pop_back();
        Clib_varn::Trim(s);
    }
}

void DropOneBracketAtStart(std::string& s) {
    if (!s.empty() && IsBracket(s.front())) {
        s.erase(0, 1);
        Clib_varn::Trim(s);
    }
}

}  // namespace

// The first '#' ends the text wherever it stands, since there is no quoting. Blanks before it
// remain, so callers trim the right end afterwards, not before.
void Cdev_scpi::StripComment(std::string& s) {
    std::size_t at = s.find('#');
    if (at != std::string::npos) s.resize(at);
}

// Tabs and line breaks become spaces and a run of them shrinks to one, so the command parser can
// rely on a single space as its divider.
void Cdev_scpi::NormalizeBlanks(std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    s.swap(out);
}

// "SYSTem" gives "SYST", "*IDN" stays whole and "max" gives an empty string. Call it before
// ToUpper: once the name is upper case, nothing marks where the short form ends.
std::string Cdev_scpi::ShortForm(std::string_view name) {
    std::size_t n = 0;
    while (n < name.size() && !(name[n] >= 'a' && name[n] <= 'z')) ++n;
    return std::string(name.substr(0, n));
}

// The definition file is looked for in the same directory as the project file. A failure leaves
// loaded at 0 but keeps records already read, and parsing only appends, so call Clear before
// trying again with the same object.
bool Cdev_scpi::LoadDefinitions(const std::string& directory) {
    if (loaded) return false;
    std::string dir = directory.empty() ? GetModuleDirectory() : directory;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string project;
    if (!ReadTextFile(dir + kScpiProjectFileName, project)) return false;
    std::string definitionName;
    if (!ParseProjectText(project, definitionName)) return false;
    std::string definitions;
    if (!ReadTextFile(dir + definitionName, definitions)) return false;
    if (!ParseDefinitionText(definitions)) return false;
    loaded = 1;
    return true;
}

// Empties the lists and allows a new load. The mode, the receive type and currentSection keep
// their values.
void Cdev_scpi::Clear() {
    commandRecords.clear();
    floatTypeNames.clear();
    percentTypeNames.clear();
    integerTypeNames.clear();
    characterTypeNames.clear();
    unitNames.clear();
    constantNames.clear();
    constantShortNames.clear();
    constantValues.clear();
    unitValues.clear();
    loaded = 0;
}

// The two keys may come in either order, but both must be present and end in a line break. The
// mode is compared case by case, so "server" is refused. On success serverMode is set, which later
// decides whether names are stored in upper case.
bool Cdev_scpi::ParseProjectText(std::string_view text, std::string& definitionFileName) {
    if (text.empty()) return false;
    std::string mode;
    std::string file;
    if (!Clib_varn::GetKeyValue(text, "scpi_mode", "\n", mode)) return false;
    if (!Clib_varn::GetKeyValue(text, "scpi_cmd", "\n", file)) return false;
    for (std::string* value : {&mode, &file}) {
        // An overlong value is cut, not refused. The cut comes before the comment is removed, so
        // the comment's bytes count towards the limit.
        if (value->size() > kProjectValueBytes) value->resize(kProjectValueBytes);
        StripComment(*value);
        Clib_varn::TrimRight(*value);
    }
    if (mode == "SERVER") {
        serverMode = 1;
    } else if (mode == "CLIENT") {
        serverMode = 0;
    } else {
        return false;
    }
    if (file.empty()) return false;
    definitionFileName = file;
    return true;
}

// Stops at the first line that a parser refuses; what earlier lines added stays in the lists.
bool Cdev_scpi::ParseDefinitionText(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        // Text after the last line break is never read.
        if (end == std::string_view::npos) return true;
        std::string line(text.substr(start, end - start));
        start = end + 1;
        Clib_varn::TrimLeft(line);
        StripComment(line);
        Clib_varn::TrimRight(line);
        // Both line parsers look at the first or last character, so they must never get an empty
        // line. Lines holding just a comment end here too.
        if (line.empty()) continue;
        bool ok = line[0] == '{' ? ParseSectionHeader(line) : ParseSectionLine(line);
        if (!ok) return false;
    }
}

// Blanks next to the braces are ignored, but the name itself must match exactly: "{ inner float }"
// is accepted, "{inner  float}" with two blanks and "{Const}" are not. An unknown name ends the
// load and leaves currentSection as it was.
bool Cdev_scpi::ParseSectionHeader(std::string_view line) {
    if (line.size() < 2 || line.back() != '}') return false;
    std::string name(line.substr(1, line.size() - 2));
    Clib_varn::Trim(name);
    for (const SectionName& s : kSections) {
        if (name == s.text) {
            currentSection = s.type;
            return true;
        }
    }
    return false;
}

// Expects a trimmed, non-empty line without its comment. False ends the whole load, and only a
// type name lacking its ';' causes that; other unusable lines are skipped.
bool Cdev_scpi::ParseSectionLine(const std::string& line) {
    switch (currentSection) {
        case kScpiBeforeSections: {
            std::string value;
            // Reset on each line above the first header, so the last such line decides:
            // "receive_type = all;" followed by any other line ends with 0.
            receiveType = 0;
            if (Clib_varn::GetKeyValue(line, "receive_type", ";", value)) {
                Clib_varn::Trim(value);
                if (value == "all") receiveType = 2;
                if (value == "data_only") receiveType = 1;
            }
            return true;
        }
        case kScpiFloat:
        case kScpiPercent:
        case kScpiInteger:
        case kScpiCharacter: {
            if (line.back() != ';') return false;
            std::string name = line.substr(0, line.size() - 1);
            // Type names keep their case and have no short form; a parameter must spell them
            // exactly as here.
            Clib_varn::TrimRight(name);
            std::vector<std::string>& list = currentSection == kScpiFloat     ? floatTypeNames
                                             : currentSection == kScpiPercent ? percentTypeNames
                                             : currentSection == kScpiInteger ? integerTypeNames
                                                                              : characterTypeNames;
            list.push_back(name);
            return true;
        }
        case kScpiConstant:
        case kScpiUnit: {
            // Without '=' the find gives npos and the whole line becomes the name.
            std::string name = line.substr(0, line.find('='));
            Clib_varn::TrimRight(name);
            std::string valueText;
            // A line without its ';' names no value: it defines nothing.
            if (!Clib_varn::GetKeyValue(line, name, ";", valueText)) return true;
            std::int64_t wide = DecimalValueOf(valueText);
            // Values outside 32 bits are held at the nearest limit, so 3000000000 becomes
            // 2147483647.
            std::int32_t value = wide > INT32_MAX   ? INT32_MAX
                                 : wide < INT32_MIN ? INT32_MIN
                                                    : static_cast<std::int32_t>(wide);
            // Taken while the name still has its lower-case letters: "MAXimum" gives "MAX" here
            // and becomes "MAXIMUM" on the next line.
            std::string shortName = ShortForm(name);
            if (serverMode) Clib_varn::ToUpper(name);
            if (currentSection == kScpiConstant) {
                // The three constant lists are read by a common index, so they must grow together;
                // the same holds for the two unit lists.
                constantValues.push_back(value);
                constantNames.push_back(name);
                constantShortNames.push_back(shortName);
            } else {
                unitValues.push_back(value);
                unitNames.push_back(name);
            }
            return true;
        }
        case kScpiCommand: {
            std::string normalized = line;
            NormalizeBlanks(normalized);
            // The result is ignored on purpose of the format: a command line without '=' adds no
            // record and the load goes on.
            ParseCommandDefinition(normalized);
            return true;
        }
        default:
            return true;
    }
}

// Adds one keyword level to the three parallel lists of the record. A suffix such as "<freq>" in
// "MEASure<freq>" is first stored as a parameter carrying this level, then cut off so that the
// keyword alone is kept.
void Cdev_scpi::AppendKeywordLevel(ScpiCommandRecord& record, std::string keyword, bool optional, int level,
                                   bool dropBracketAfterCut) {
    std::size_t angle = keyword.find('<');
    if (angle != std::string::npos) {
        ParseKeywordSuffix(record, keyword, level, optional);
        keyword.resize(angle);
        // For "MEASure[<freq>]" the caller has already dropped the ']', so the cut leaves
        // "MEASure[" and this removes the last bracket.
        if (dropBracketAfterCut && !keyword.empty() && keyword.back() == '[') keyword.pop_back();
    }
    std::string shortKeyword = ShortForm(keyword);
    if (serverMode) Clib_varn::ToUpper(keyword);
    record.longKeywords.push_back(keyword);
    record.shortKeywords.push_back(shortKeyword);
    record.optional.push_back(optional);
}

// Reads "code = keywords parameters". Keywords are cut at the separator, the last one ends at a
// space, and the comma-separated rest gives the trailing parameters. The line must have passed
// NormalizeBlanks.
bool Cdev_scpi::ParseCommandDefinition(const std::string& line) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    ScpiCommandRecord record;
    std::string codeText = line.substr(0, equals);
    Clib_varn::TrimRight(codeText);
    // Text that is no number gives code 0, and the record is still added.
    record.commandCode = static_cast<std::uint32_t>(DecimalValueOf(codeText));

    std::size_t pos = equals + 1;
    int level = 0;
    for (;;) {
        std::size_t sep = line.find(keywordSeparator, pos);
        if (sep == std::string::npos) break;
        char before = sep > 0 ? line[sep - 1] : '\0';
        char after = sep + 1 < line.size() ? line[sep + 1] : '\0';
        if (before == '[' && after == ']') {
            pos = sep + 2;  // an optional separator "[:]"
            continue;
        }
        std::string keyword = line.substr(pos, sep - pos);
        Clib_varn::Trim(keyword);
        bool optional = false;
        // Brackets may enclose the separator as well as the keyword. In "A:[B]:C[:D]", "[B]" is
        // optional, but "C[" is not: its bracket opens the next level, so only a leading '[' or a
        // closing ']' counts.
        if (IsBracket(before) || IsBracket(after)) {
            optional =
                (!keyword.empty() && keyword.front() == '[') || (!keyword.empty() && keyword.back() == ']');
        }
        DropOneBracketAtEnd(keyword);
        DropOneBracketAtStart(keyword);
        AppendKeywordLevel(record, keyword, optional, level, true);
        ++level;
        pos = sep + 1;
    }

    // The last keyword runs up to the next space.
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t space = line.find(' ', pos);
    std::string keyword = line.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    Clib_varn::Trim(keyword);
    bool query = false;
    // A lone "?" stays a keyword. Otherwise the mark is taken off before the brackets are looked
    // at, and is added below as a level of its own.
    if (keyword.size() > 1 && keyword.back() == '?') {
        keyword.pop_back();
        query = true;
    }
    bool optional = false;
    if (!keyword.empty() && (IsBracket(keyword.front()) || IsBracket(keyword.back()))) {
        // In "[SOURce:]FREQuency" this keyword arrives as "]FREQuency"; that ']' belongs to the
        // level before, so it does not make this one optional.
        optional = keyword.front() == '[' || keyword.back() == ']';
        while (!keyword.empty() && IsBracket(keyword.back())) keyword.pop_back();
        while (!keyword.empty() && IsBracket(keyword.front())) keyword.erase(0, 1);
        Clib_varn::Trim(keyword);
    }
    AppendKeywordLevel(record, keyword, optional, level, false);
    if (query) {
        record.shortKeywords.push_back("?");
        record.longKeywords.push_back("?");
        record.optional.push_back(false);
    }

    if (space != std::string::npos) {
        std::string rest = line.substr(space + 1);
        bool queryPieceSeen = false;
        // Stays set once a bracketed piece is found, so "<a>,[<b>],<c>" makes both b and c
        // optional.
        bool allOptional = false;
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = rest.find(parameterSeparator, start);
            std::string piece =
                rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            Clib_varn::Trim(piece);
            // Handles a query mark set apart from its keyword: the rest "? <str>" adds the level
            // "?" and leaves "<str>" as the parameter.
            if (!queryPieceSeen && !piece.empty() && piece.front() == '?') {
                queryPieceSeen = true;
                record.shortKeywords.push_back("?");
                record.longKeywords.push_back("?");
                record.optional.push_back(false);
                piece.erase(0, 1);
                Clib_varn::TrimLeft(piece);
            }
            if (piece.size() >= 2 && piece.front() == '[' && piece.back() == ']') {
                piece = piece.substr(1, piece.size() - 2);
                allOptional = true;
            }
            if (!piece.empty() && piece.back() == '>') {
                piece.pop_back();
                Clib_varn::TrimRight(piece);
            }
            if (!piece.empty() && piece.front() == '<') {
                piece.erase(0, 1);
                Clib_varn::TrimLeft(piece);
            }
            // Level -1 marks a trailing parameter. Suffix parameters were added during the keyword
            // loop, so they come first in the record.
            ParseParameterSpec(piece, record, -1, allOptional);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    commandRecords.push_back(std::move(record));
    return true;
}

// The keyword must contain '<', or substr throws. The first and last characters of the suffix are
// removed unseen, so "<freq>" gives "freq".
void Cdev_scpi::ParseKeywordSuffix(ScpiCommandRecord& record, const std::string& keyword, int level,
                                   bool optional) {
    std::string suffix = keyword.substr(keyword.find('<'));
    Clib_varn::TrimLeft(suffix);
    suffix = suffix.size() >= 2 ? suffix.substr(1, suffix.size() - 2) : std::string();
    ParseParameterSpec(suffix, record, level, optional);
}

// Splits the text at '|' and gives each alternative a type and a value. Type names are tried
// first, then an inline "name=value", then the listed constants. Lookups happen now, so a name
// defined further down the file is not found.
void Cdev_scpi::ParseParameterSpec(const std::string& text, ScpiCommandRecord& record, int level,
                                   bool optional) {
    ScpiParameterRecord parameter;
    parameter.optional.push_back(optional);
    parameter.level = level;
    std::vector<std::string> alternatives;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = text.find('|', start);
        alternatives.push_back(
            text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // An empty text, as from "<>", still adds a parameter record, just one without alternatives.
    if (!alternatives.front().empty()) {
        for (const std::string& alternative : alternatives) {
            std::int32_t type = 0;
            std::int32_t value = ScpiNoValue;
            std::string name = alternative;
            const std::pair<const std::vector<std::string>*, ScpiItemType> typeLists[] = {
                {&floatTypeNames, kScpiFloat},
                {&integerTypeNames, kScpiInteger},
                {&percentTypeNames, kScpiPercent},
                {&characterTypeNames, kScpiCharacter},
            };
            for (const auto& [list, listType] : typeLists) {
                for (const std::string& typeName : *list) {
                    // The test on type keeps the first hit, so a name listed under two types takes
                    // the earlier one in typeLists.
                    if (type == 0 && typeName == alternative) type = listType;
                }
            }
            if (type == 0 && alternative.find('=') != std::string::npos) {
                std::size_t eq = alternative.find('=');
                name = alternative.substr(0, eq);
                // Allows a blank after the bar: "ON=1| OFF=0" gives the names "ON" and "OFF".
                Clib_varn::TrimLeft(name);
                std::int64_t wide = DecimalValueOf(std::string_view(alternative).substr(eq + 1));
                value = wide > INT32_MAX   ? INT32_MAX
                        : wide < INT32_MIN ? INT32_MIN
                                           : static_cast<std::int32_t>(wide);
                type = kScpiConstant;
            }
            if (type == 0) {
                std::string wanted = alternative;
                // In server mode the stored names are upper case, so "max" and "maximum" both find
                // MAXimum. "MAXI" equals neither its short nor its long form and finds nothing.
                if (serverMode) Clib_varn::ToUpper(wanted);
                for (std::size_t i = 0; i < constantNames.size() && type == 0; ++i) {
                    if (constantShortNames[i] == wanted || constantNames[i] == wanted) {
                        type = kScpiConstant;
                        value = constantValues[i];
                    }
                }
            }
            if (type == 0) continue;  // names nothing: dropped
            std::string shortName = ShortForm(name);
            if (serverMode) Clib_varn::ToUpper(name);
            // The four lists share one index per alternative. Types carry ScpiNoValue in values so
            // that the positions still agree.
            parameter.types.push_back(type);
            parameter.longNames.push_back(name);
            parameter.shortNames.push_back(shortName);
            parameter.values.push_back(value);
        }
    }
    record.parameters.push_back(std::move(parameter));
}
