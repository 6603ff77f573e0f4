// The command dictionary: which keyword paths stand for which command codes and what parameters
// they take, read once at start from ZolServer_scpi_prj.ini and the definition file it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/clib_varn.h"

// Section codes of the definition file, and the types of parameter alternatives.
enum ScpiItemType : std::int32_t {
    kScpiBeforeSections = -1,
    kScpiFloat = -2,
    kScpiPercent = -3,
    kScpiInteger = -4,
    kScpiCharacter = -5,
    kScpiConstant = -6,
    kScpiCommand = -7,
    kScpiUnit = -8,
};

// Value of an alternative that is a type rather than a constant.
constexpr std::int32_t ScpiNoValue = -999999;

struct ScpiParameterRecord {
    std::vector<std::string> longNames;
    std::vector<std::string> shortNames;
    std::vector<std::int32_t> types;
    std::vector<std::int32_t> values;
    std::int32_t level = -1;     // -1 trailing; else the keyword index that carries this suffix
    std::vector<bool> optional;  // exactly one element
};

struct ScpiCommandRecord {
    std::vector<std::string> shortKeywords;
    std::vector<std::string> longKeywords;
    std::vector<ScpiParameterRecord> parameters;
    std::uint32_t commandCode = 0;
    std::vector<bool> optional;  // one per keyword level
};

struct ScpiParsedCommandRecord {
    std::uint32_t commandCode = 0;
    std::vector<std::int64_t> integerValues;
    std::vector<double> floatValues;
    std::vector<std::int32_t> unitCodes;
    std::vector<std::string> texts;
};

// What SplitCommandText makes of one received command.
struct ScpiSplitCommand {
    std::vector<std::string> keywords;
    std::vector<std::string> parameters;
    std::vector<std::int32_t> levels;
};

class Cdev_scpi {
public:
    Cdev_scpi() = default;
    Cdev_scpi(const Cdev_scpi&) = default;
    Cdev_scpi& operator=(const Cdev_scpi&) = default;
    virtual ~Cdev_scpi() = default;

    // Reads the project file and the definition file from `directory` (with its trailing '/'); an
    // empty directory means the program directory. False when already loaded or on any failure.
    bool LoadDefinitions(const std::string& directory = std::string());
    void Clear();

    bool ParseProjectText(std::string_view text, std::string& definitionFileName);
    bool ParseDefinitionText(std::string_view text);
    bool ParseSectionHeader(std::string_view line);
    bool ParseSectionLine(const std::string& line);
    // False when the line yields no record (it holds no '=').
    bool ParseCommandDefinition(const std::string& line);
    void ParseKeywordSuffix(ScpiCommandRecord& record, const std::string& keyword, int level, bool optional);
    void ParseParameterSpec(const std::string& text, ScpiCommandRecord& record, int level, bool optional);

    static void StripComment(std::string& s);
    static void NormalizeBlanks(std::string& s);
    // Leading characters up to, not including, the first letter a to z.
    static std::string ShortForm(std::string_view name);

    // Matches received text (lines ended by the line terminator) against the definitions; appends
    // one parsed command per accepted definition. True when `out` is not empty at the end.
    bool ParseCommandText(std::vector<ScpiParsedCommandRecord>& out, std::string_view text) const;
    ScpiSplitCommand SplitCommandText(std::string_view command) const;
    // Cuts a unit suffix off a numeric parameter and scales the number text by it.
    void ApplyUnitSuffix(ScpiParsedCommandRecord& parsed, std::string& parameter) const;
    static std::int32_t FindConstantValue(std::string_view parameter, const ScpiParameterRecord& record);

    const std::vector<ScpiCommandRecord>& Commands() const { return commandRecords; }
    bool IsLoaded() const { return loaded != 0; }
    std::uint8_t ReceiveType() const { return receiveType; }
    bool IsServerMode() const { return serverMode != 0; }

private:
    bool KeywordsMatch(const ScpiCommandRecord& record, const std::vector<std::string>& received) const;
    bool MatchParameter(const ScpiCommandRecord& record, const std::string& parameter, std::int32_t level,
                        ScpiParsedCommandRecord& parsed) const;
    void AppendKeywordLevel(ScpiCommandRecord& record, std::string keyword, bool optional, int level,
                            bool dropBracketAfterCut);

    std::string lineTerminator = "\r\n";
    char keywordSeparator = ':';
    char parameterSeparator = ',';
    Clib_varn stringUtilities;
    std::vector<ScpiCommandRecord> commandRecords;
    std::vector<std::string> floatTypeNames;
    std::vector<std::string> percentTypeNames;
    std::vector<std::string> integerTypeNames;
    std::vector<std::string> characterTypeNames;
    std::vector<std::string> unitNames;
    std::vector<std::string> constantNames;
    std::vector<std::string> constantShortNames;
    std::vector<std::int32_t> constantValues;
    std::vector<std::int32_t> unitValues;
    std::int32_t currentSection = kScpiBeforeSections;
    std::uint8_t loaded = 0;
    std::uint8_t receiveType = 0;
    std::uint8_t serverMode = 1;
};

extern Cdev_scpi g_scpiDictionary;

constexpr char kScpiProjectFileName[] = "ZolServer_scpi_prj.ini";
