// The definition files in config/ as the service loads them: every command code, every line
// parsed back to its code, and roots that a device's own commands do not reach.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "platform/environment.h"
#include "protocol/command_codes.h"
#include "protocol/command_dictionary.h"
#include "protocol/command_interpreter.h"
#include "protocol_harness.h"
#include "scoped_global.h"
#include "temp_dir.h"

namespace {

// One command line of the definition text as read by this test itself, so that the dictionary's
// own reading can be checked against it.
struct DefinitionLine {
    std::uint32_t code;
    std::string path;  // as written
    std::string parameters;
};

// Reads the text apart from ParseDefinitionText, sharing only the comment and trim helpers with
// the program. Lines are kept in file order and duplicates are not removed, which the test for
// codes defined once relies on.
std::vector<DefinitionLine> ShippedCommandLines() {
    std::vector<DefinitionLine> lines;
    std::string text = testing_support::ShippedDefinitionText();
    bool inCommands = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a line break is still read, and start then moves to the end of the
        // text to stop the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        Cdev_scpi::StripComment(line);
        Clib_varn::Trim(line);
        if (line.empty()) continue;
        // Every line that opens with a brace starts a new section, and only the exact header
        // "{command}" turns collecting on. Any other header turns it off again.
        if (line[0] == '{') {
            inCommands = line == "{command}";
            continue;
        }
        if (!inCommands) continue;
        std::size_t eq = line.find('=');
        std::string rest = line.substr(eq + 1);
        Clib_varn::Trim(rest);
        // The first blank ends the path: "A:B? [<int>]" gives the path "A:B?" and the parameters
        // "[<int>]". Without a blank the whole rest is the path.
        std::size_t space = rest.find(' ');
        DefinitionLine d;
        d.code = static_cast<std::uint32_t>(DecimalValueOf(line.substr(0, eq)));
        d.path = rest.substr(0, space);
        d.parameters = space == std::string::npos ? "" : rest.substr(space + 1);
        lines.push_back(d);
    }
    return lines;
}

// The path with every keyword in its short form.
std::string ShortPath(const std::string& path) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t sep = path.find(':', start);
        std::string keyword = path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // The question mark is taken off before the keyword is shortened and put back afterwards,
        // so that it does not count as part of the keyword. The test for an empty keyword guards
        // back() when a path has a leading or doubled colon.
        bool query = !keyword.empty() && keyword.back() == '?';
        if (query) keyword.pop_back();
        out += Cdev_scpi::ShortForm(keyword);
        if (query) out += '?';
        if (sep == std::string::npos) return out;
        out += ':';
        start = sep + 1;
    }
}

// Adds the line end and drops the return value of ParseCommandText, so the tests judge by the
// records alone. An empty vector means that nothing was recognised.
std::vector<ScpiParsedCommandRecord> Parse(const Cdev_scpi& d, const std::string& line) {
    std::vector<ScpiParsedCommandRecord> out;
    d.ParseCommandText(out, line + "\r\n");
    return out;
}

// Gives each test a dictionary of its own, filled from the shipped text, so these tests do not
// depend on the global one. A failed load in SetUp is fatal, and the test body is then not run.
class ShippedDefinitions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dictionary.ParseDefinitionText(testing_support::ShippedDefinitionText()));
    }
    Cdev_scpi dictionary;
};

// Compares the files with the program's command table in both directions. The multiset keeps
// repeated codes, so a count other than 1 reveals a missing definition as well as a double one.
TEST_F(ShippedDefinitions, DefineEveryCommandCodeOnce) {
    std::vector<DefinitionLine> lines = ShippedCommandLines();
    std::multiset<std::uint32_t> defined;
    for (const DefinitionLine& d : lines) defined.insert(d.code);
    int count = 0;
    const ZolCommandInfo* table = ZolCommandTable(count);
    std::set<std::uint32_t> listed;
    for (int i = 0; i < count; ++i) {
        listed.insert(table[i].code);
        EXPECT_EQ(defined.count(table[i].code), 1u) << table[i].code;
    }
    // The reverse direction: a code that is defined in the files but absent from the table fails
    // here.
    for (std::uint32_t code : defined) EXPECT_TRUE(listed.count(code)) << code << " is no command code";
    // Catches a line that this test's reader sees but the dictionary dropped, or the other way
    // round.
    EXPECT_EQ(dictionary.Commands().size(), lines.size());
}

TEST_F(ShippedDefinitions, NoKeywordHoldsADigit) {
    for (const ScpiCommandRecord& r : dictionary.Commands()) {
        for (const std::string& k : r.longKeywords) {
            EXPECT_EQ(k.find_first_of("0123456789"), std::string::npos) << r.commandCode << " " << k;
            // An empty keyword would pass the digit search above, so it needs a check of its own.
            EXPECT_FALSE(k.empty()) << r.commandCode;
        }
    }
}

// Sends each path as written, in upper case, in lower case and in short form, and expects the same
// single code every time. The spellings carry no parameters, so both value lists must stay empty.
TEST_F(ShippedDefinitions, EveryLineParsesBackToItsCode) {
    for (const DefinitionLine& d : ShippedCommandLines()) {
        std::string upper = d.path;
        Clib_varn::ToUpper(upper);
        std::string lower = d.path;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (const std::string& sent : {d.path, upper, lower, ShortPath(d.path)}) {
            std::vector<ScpiParsedCommandRecord> out = Parse(dictionary, sent);
            // Fatal because the next lines read out[0], which must exist.
            ASSERT_EQ(out.size(), 1u) << sent;
            EXPECT_EQ(out[0].commandCode, d.code) << sent;
            EXPECT_TRUE(out[0].texts.empty() && out[0].integerValues.empty()) << sent;
        }
        // Parameters are optional and reach the command as it sent them.
        if (d.parameters == "[<str>]") {
            // Blanks inside a parameter are kept and the gap between two commas counts as an empty
            // text, so "A b,,c d" arrives as three texts.
            std::vector<ScpiParsedCommandRecord> out = Parse(dictionary, ShortPath(d.path) + " A b,,c d");
            ASSERT_EQ(out.size(), 1u) << d.path;
            EXPECT_EQ(out[0].texts, (std::vector<std::string>{"A b", "", "c d"})) << d.path;
        } else if (d.parameters == "[<int>]") {
            // For this form the value must arrive in integerValues as a number, not as text.
            std::vector<ScpiParsedCommandRecord> out = Parse(dictionary, ShortPath(d.path) + " 12");
            ASSERT_EQ(out.size(), 1u) << d.path;
            EXPECT_EQ(out[0].integerValues, (std::vector<std::int64_t>{12})) << d.path;
        } else {
            // Only the two parameter forms above and none at all are known here. A definition line
            // with a new form fails until it gets a branch of its own.
            EXPECT_EQ(d.parameters, "") << d.path;
        }
    }
}

// A line as a client would send it, with the one command expected from it. Texts and integers are
// separate lists, and both are compared in full, so a value that lands in the wrong list fails.
struct GoldenCase {
    const char* line;
    std::uint32_t code;
    std::vector<std::string> texts;
    std::vector<std::int64_t> ints;
};

// Takes the loaded dictionary from the fixture and the case from the parameter interface, so the
// definitions are parsed anew for every row.
class ShippedGolden : public ShippedDefinitions, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(ShippedGolden, Parses) {
    const GoldenCase& c = GetParam();
    std::vector<ScpiParsedCommandRecord> out = Parse(dictionary, c.line);
    ASSERT_EQ(out.size(), 1u) << c.line;
    EXPECT_EQ(out[0].commandCode, c.code);
    EXPECT_EQ(out[0].texts, c.texts);
    EXPECT_EQ(out[0].integerValues, c.ints);
}

// The expected codes are written out here and not taken from the files, so a renumbered or renamed
// command shows up. Numbers sent to a text command stay texts, as with "3" and "17", whereas the
// 42 of "ZOLW:DEV:SEL" becomes an integer. The rows also cover lower case, a leading colon and a
// parameter behind a query.
INSTANTIATE_TEST_SUITE_P(
    Lines, ShippedGolden,
    ::testing::Values(
        // the device's own texts, forwarded as they stand
        GoldenCase{"*IDN?", 20008, {}, {}}, GoldenCase{"COMMon:DEVice:TYPe?", 20009, {}, {}},
        GoldenCase{"SERVer:REMOte:PRINtscreen?", 20101, {}, {}},
        GoldenCase{"CURRent:SAMPling:SOR?", 20102, {}, {}},
        GoldenCase{"ZOLWeb:FILE:PATH D\\pic\\a.bmp", 20002, {"D\\pic\\a.bmp"}, {}},
        GoldenCase{"ZOLW:DEV:ADDR 192.168.1.20", 20007, {"192.168.1.20"}, {}},
        GoldenCase{"ZOLW:DEV:SEL 42", 20010, {}, {42}},
        GoldenCase{"ZOLA:HIST:SPEC abc,3,17,10.0.0.2", 20208, {"abc", "3", "17", "10.0.0.2"}, {}},
        GoldenCase{"ZOLI:CLAS 3,Cable analyzer,slm", 20301, {"3", "Cable analyzer", "slm"}, {}},
        GoldenCase{"ZOLI:REG Pelmora,KT,1234567890123456,V1.2",
                   20302,
                   {"Pelmora", "KT", "1234567890123456", "V1.2"},
                   {}},
        GoldenCase{"ZOLI:MAC:DEV 00:11:22:AA:bb:cc", 20304, {"00:11:22:AA:bb:cc"}, {}},
        GoldenCase{
            "ZOLI:VERS:SOFT a,b,c,d,e,f,g,h,i", 20307, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, {}},
        GoldenCase{"ZOLI:SYNC:USER alice,pw", 20318, {"alice", "pw"}, {}},
        GoldenCase{"ZOLI:CAL 2024-01-02,2025-01-02", 20313, {"2024-01-02", "2025-01-02"}, {}},
        GoldenCase{"ZOLI:CHAN:TEMP:DATA? plan A", 20315, {"plan A"}, {}},
        GoldenCase{"ZOLI:DATE? ignored", 20303, {"ignored"}, {}},
        GoldenCase{"zols:mac 00-11-22-33-44-55", 20401, {"00-11-22-33-44-55"}, {}},
        GoldenCase{"ZOLG:FILE:CHEC?", 20501, {}, {}}, GoldenCase{":ZOLG:FILE:DATA?", 20502, {}, {}}));

// Commands that instruments understand, relayed from a Web client: none of them is ours.
class DeviceCommands : public ShippedDefinitions, public ::testing::WithParamInterface<const char*> {};

// Passes only when no record at all comes out; a partial match that yields a command would fail.
TEST_P(DeviceCommands, DoNotParse) { EXPECT_TRUE(Parse(dictionary, GetParam()).empty()) << GetParam(); }

// Some rows are near misses of lines that do parse: "*IDN?" and "SERVer:REMOte:PRINtscreen?" are
// commands, but not with a parameter behind them. "ZOL" and "ZOLI" check that a bare root or a
// part of one is no command.
INSTANTIATE_TEST_SUITE_P(Lines, DeviceCommands,
                         ::testing::Values("SYST:ERR?", "SYSTem:DATE?", "*RST", "*OPC?", "MEAS:POW?",
                                           "FREQ 100MHZ", "INST:SEL 1", "INSTrument:CATalog?",
                                           "CALC:MARK1:X?", "0290RMODelname?",
                                           "1010SCREen:IMAGe:BMP:PACKsum?", "SERVer:REMOte:PRINtscreen? 1",
                                           "*IDN? x", "SOURce:FREQuency 5", "CONFigure:CHANnel 3", "Read:MAC",
                                           "Get:FTP:PLAN:TRUE", "SYSTem:COMMunicate:ECHO?", "ZOL", "ZOLI"));

// As at start: both files beside the program, the global dictionary loaded once, each
// connection's interpreter working on its own copy.
TEST(ShippedDefinitionsAtStart, LoadFromTheProgramDirectory) {
    const testing_support::ScopedGlobal<Cdev_scpi> dictionary(g_scpiDictionary);
    ASSERT_EQ(platform::CurrentEnvironment()->programDirectory, "") << "no test's directory is left in force";
    // The definitions may have been loaded earlier in the same process, so loading is tried only
    // when they are not there yet.
    ASSERT_TRUE(g_scpiDictionary.IsLoaded() || g_scpiDictionary.LoadDefinitions());
    EXPECT_FALSE(g_scpiDictionary.LoadDefinitions());  // loaded once
    EXPECT_TRUE(g_scpiDictionary.IsServerMode());
    EXPECT_EQ(g_scpiDictionary.ReceiveType(), 2);
    int count = 0;
    // Called for its count alone, which must equal the number of commands loaded.
    ZolCommandTable(count);
    EXPECT_EQ(g_scpiDictionary.Commands().size(), static_cast<std::size_t>(count));

    // Built only after the global dictionary is loaded. The command count and one real command are
    // then checked through the interpreter's own Dictionary().
    CNetCmd_KP interpreter;
    EXPECT_EQ(interpreter.Dictionary().Commands().size(), g_scpiDictionary.Commands().size());
    std::vector<ScpiParsedCommandRecord> out;
    // Here the return value is checked too, before the first record is read.
    ASSERT_TRUE(interpreter.Dictionary().ParseCommandText(out, "ZOLI:DATE?\r\n"));
    EXPECT_EQ(out[0].commandCode, 20303u);
}

// The files are copied beside the program by the build: they are the ones of the source tree.
TEST(ShippedDefinitionsAtStart, FilesBesideTheProgramAreTheShippedOnes) {
    // The file name is appended without a separator, so the directory text has to bring its own.
    std::string dir = GetModuleDirectory();
    for (const char* name : {"ZolServer_scpi_prj.ini", "ZolServer_scpi_cmd.ini"}) {
        // Compares whole contents byte for byte, so a stale copy fails even if it differs only in
        // a comment or a line end.
        EXPECT_EQ(testing_support::ReadFileBytes(dir + name),
                  testing_support::ReadFileBytes(std::string(ZOL_SOURCE_DIR) + "/config/" + name))
            << name;
    }
}

}  // namespace
