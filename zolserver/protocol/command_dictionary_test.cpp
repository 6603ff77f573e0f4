/*
 * Checks the dictionary loader from single texts up to whole files. Two tables of cases run the
 * project and definition parsers for acceptance and refusal; further tests look inside the records
 * built for keywords, parameters, units and the receive type. The last group writes real files to
 * a temporary directory and goes through LoadDefinitions. Tests that skip the project text run in
 * server mode, the default of a new object, which is why the expected long names are upper case.
 */
#include "protocol/command_dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFileBytes;

// For refused texts, file and serverMode are placeholders that the test does not read.
struct ProjectCase {
    const char* text;
    bool ok;
    const char* file;  // the definition file named, when ok
    bool serverMode;
};

class ProjectTable : public ::testing::TestWithParam<ProjectCase> {};

TEST_P(ProjectTable, ReadsModeAndFile) {
    const ProjectCase& c = GetParam();
    Cdev_scpi d;
    std::string file;
    // The case text is added to the message because the generated test names carry only an index.
    ASSERT_EQ(d.ParseProjectText(c.text, file), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(d.IsServerMode(), c.serverMode);
    }
}

// Covers either key order, comments and blanks after a value, and the refusals: wrong case, a
// longer word, a missing key and an empty file name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectTable,
    ::testing::Values(ProjectCase{"scpi_mode = SERVER\nscpi_cmd = defs.conf\n", true, "defs.conf", true},
                      ProjectCase{"scpi_cmd = a.ini\nscpi_mode = CLIENT\n", true, "a.ini", false},
                      ProjectCase{"scpi_mode = SERVER # the mode\nscpi_cmd = d.ini  \t\n", true, "d.ini",
                                  true},
                      ProjectCase{"scpi_mode = server\nscpi_cmd = d.ini\n", false, "", false},
                      ProjectCase{"scpi_mode = SERVERX\nscpi_cmd = d.ini\n", false, "", false},
                      ProjectCase{"scpi_mode = SERVER\n", false, "", false},
                      ProjectCase{"scpi_cmd = d.ini\n", false, "", false},
                      // the last value needs its line break
                      ProjectCase{"scpi_mode = SERVER\nscpi_cmd = d.ini", false, "", false},
                      // exactly one blank, '=' and one blank between key and value
                      ProjectCase{"scpi_mode=SERVER\nscpi_cmd = d.ini\n", false, "", false},
                      ProjectCase{"", false, "", false},
                      ProjectCase{"scpi_mode = SERVER\nscpi_cmd = \n", false, "", false}));

// The count of commands is compared only when the text is accepted.
struct DefinitionCase {
    const char* text;
    bool ok;
    std::size_t commands;
};

class DefinitionTable : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(DefinitionTable, AcceptsOrRefuses) {
    const DefinitionCase& c = GetParam();
    Cdev_scpi d;
    EXPECT_EQ(d.ParseDefinitionText(c.text), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(d.Commands().size(), c.commands) << c.text;
    }
}

// Accepted texts show which lines are skipped quietly, refused ones which faults end the load. A
// type name without ';' is refused, while a constant without '=' or ';' is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionTable,
    ::testing::Values(DefinitionCase{"", true, 0}, DefinitionCase{"{command}", true, 0},
                      DefinitionCase{"{command}\n1 = A\n2 = B", true, 1},  // the last line lacks its break
                      DefinitionCase{"{ inner float }\nf;\n{command}\n1 = A\n", true, 1},
                      DefinitionCase{"{inner  float}\n", false, 0}, DefinitionCase{"{Const}\n", false, 0},
                      DefinitionCase{"{command\n", false, 0}, DefinitionCase{"{}\n", false, 0},
                      DefinitionCase{"{inner integer}\nn\n", false, 0},
                      DefinitionCase{"{inner integer}\nn;  # comment\n", true, 0},
                      DefinitionCase{"  # only a comment\n\n\t\n", true, 0},
                      // a command line without '=' is skipped, the load goes on
                      DefinitionCase{"{command}\nSYST:ERR?\n5 = A\n", true, 1},
                      DefinitionCase{"{const}\nNOVALUE = 5\nX\n{command}\n5 = A\n", true, 1},
                      // sections repeat and come in any order
                      DefinitionCase{"{command}\n1 = A\n{unit}\nK = 8;\n{command}\n2 = B\n", true, 2}));

// Uses EXPECT_TRUE because ASSERT_TRUE can only stand in a function returning void. After a
// failure the caller therefore still gets the partly filled object.
Cdev_scpi Parsed(const char* text) {
    Cdev_scpi d;
    EXPECT_TRUE(d.ParseDefinitionText(text));
    return d;
}

// One text covers six path shapes; the records keep the order of the lines, so c[0] is code 102
// and c[5] is code 106.
TEST(ParseCommandDefinition, KeywordLevelsShortAndLongForms) {
    Cdev_scpi d = Parsed(
        "{command}\n102 = SYSTem:UPGRade:VERSion?\n103 = *IDN?\nabc = X\n"
        "104 =   [SOURce:]FREQuency\n105 = A:[B]:C[:D]\n106 = :LEAD\n");
    const std::vector<ScpiCommandRecord>& c = d.Commands();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0].commandCode, 102u);
    // The query mark is a fourth level, equal in the short and long lists.
    EXPECT_EQ(c[0].shortKeywords, (std::vector<std::string>{"SYST", "UPGR", "VERS", "?"}));
    EXPECT_EQ(c[0].longKeywords, (std::vector<std::string>{"SYSTEM", "UPGRADE", "VERSION", "?"}));
    EXPECT_EQ(c[0].optional, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(c[1].longKeywords, (std::vector<std::string>{"*IDN", "?"}));
    // "abc" is not a number, so the code is 0 and the record is kept.
    EXPECT_EQ(c[2].commandCode, 0u);
    EXPECT_EQ(c[2].longKeywords, (std::vector<std::string>{"X"}));
    EXPECT_EQ(c[3].longKeywords, (std::vector<std::string>{"SOURCE", "FREQUENCY"}));
    // The bracket pair encloses "SOURce:", so only the first level is optional although the ']'
    // sits next to FREQuency.
    EXPECT_EQ(c[3].optional, (std::vector<bool>{true, false}));
    EXPECT_EQ(c[4].longKeywords, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(c[4].optional, (std::vector<bool>{false, true, false, true}));
    // A leading separator makes an empty first level rather than being ignored.
    EXPECT_EQ(c[5].longKeywords, (std::vector<std::string>{"", "LEAD"}));
}

// The types and the constant are defined above the commands, as the lookup needs.
TEST(ParseCommandDefinition, ParametersAlternativesAndConstants) {
    Cdev_scpi d = Parsed(
        "{inner float}\nfreq;\n{inner character}\nstr;\n{const}\nMAXimum = 100;\n"
        "{command}\n"
        "101 = [SOURce:]FREQuency <freq>,[<MAXimum>]\n"
        "102 = SET <MAX|max|MAXIMUM|maximum|MAXI>\n"
        "103 = SET <ON=1| OFF=0>\n"
        "104 = MEASure<freq>:POW? <str>\n"
        "105 = GET ? <str>\n"
        "106 = NONE <>\n");
    const std::vector<ScpiCommandRecord>& c = d.Commands();
    ASSERT_EQ(c.size(), 6u);

    ASSERT_EQ(c[0].parameters.size(), 2u);
    EXPECT_EQ(c[0].parameters[0].types, (std::vector<std::int32_t>{kScpiFloat}));
    // A type has no value of its own, so the marker is stored.
    EXPECT_EQ(c[0].parameters[0].values, (std::vector<std::int32_t>{ScpiNoValue}));
    EXPECT_EQ(c[0].parameters[0].optional, (std::vector<bool>{false}));
    EXPECT_EQ(c[0].parameters[0].level, -1);
    EXPECT_EQ(c[0].parameters[1].types, (std::vector<std::int32_t>{kScpiConstant}));
    EXPECT_EQ(c[0].parameters[1].values, (std::vector<std::int32_t>{100}));
    EXPECT_EQ(c[0].parameters[1].longNames, (std::vector<std::string>{"MAXIMUM"}));
    EXPECT_EQ(c[0].parameters[1].shortNames, (std::vector<std::string>{"MAX"}));
    // Taken from the square brackets around the second piece; the first piece, read earlier, stays
    // required.
    EXPECT_EQ(c[0].parameters[1].optional, (std::vector<bool>{true}));

    // MAX, max, MAXIMUM and maximum name the constant; MAXI names nothing and is dropped
    EXPECT_EQ(c[1].parameters[0].values, (std::vector<std::int32_t>{100, 100, 100, 100}));

    // inline constants, the leading blank of a name dropped
    EXPECT_EQ(c[2].parameters[0].types, (std::vector<std::int32_t>{kScpiConstant, kScpiConstant}));
    // The numbers written after '=' in the parameter, with no entry in the const section.
    EXPECT_EQ(c[2].parameters[0].values, (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(c[2].parameters[0].longNames, (std::vector<std::string>{"ON", "OFF"}));

    // a keyword suffix parameter carries its keyword's level and comes first
    EXPECT_EQ(c[3].longKeywords, (std::vector<std::string>{"MEASURE", "POW", "?"}));
    ASSERT_EQ(c[3].parameters.size(), 2u);
    // Level 0 points at MEASURE, the keyword that carried "<freq>"; the trailing "<str>" has -1.
    EXPECT_EQ(c[3].parameters[0].level, 0);
    EXPECT_EQ(c[3].parameters[1].level, -1);

    // "KEY ? <parameter>" is a query with one parameter
    EXPECT_EQ(c[4].longKeywords, (std::vector<std::string>{"GET", "?"}));
    EXPECT_EQ(c[4].parameters.size(), 1u);

    // an empty parameter text gives a record without alternatives
    ASSERT_EQ(c[5].parameters.size(), 1u);
    EXPECT_TRUE(c[5].parameters[0].types.empty());
}

// In "MHZ=4096;" the three characters after the name, "=40", are passed over as if they were " =
// ", which leaves 96. Written as "MHZ = 4096;" the line would give 4096.
TEST(ParseSectionLine, UnitValueIsReadFromTheThirdCharacterAfterTheName) {
    Cdev_scpi d = Parsed("{inner float}\nf;\n{unit}\nMHZ=4096;\n{command}\n1 = F <f>\n");
    std::vector<ScpiParsedCommandRecord> out;
    // The received line needs the CR LF, the default line terminator of the dictionary.
    ASSERT_TRUE(d.ParseCommandText(out, "F 5MHZ\r\n"));
    EXPECT_EQ(out[0].unitCodes, (std::vector<std::int32_t>{96}));
    EXPECT_DOUBLE_EQ(out[0].floatValues[0], 5);  // code 96 scales nothing
}

TEST(ParseSectionLine, ReceiveType) {
    EXPECT_EQ(Parsed("receive_type = all;\n").ReceiveType(), 2);
    EXPECT_EQ(Parsed("receive_type = data_only ;\n").ReceiveType(), 1);
    EXPECT_EQ(Parsed("receive_type = other;\n").ReceiveType(), 0);
    // The second line stands above any header too, so it resets the value set by the first.
    EXPECT_EQ(Parsed("receive_type = all;\nsomething\n").ReceiveType(), 0);
}

// CLIENT is used because it differs from the default mode; a reset by Clear would show.
TEST(CdevScpi, ClearKeepsModeAndCopiesAreIndependent) {
    Cdev_scpi d;
    std::string file;
    ASSERT_TRUE(d.ParseProjectText("scpi_mode = CLIENT\nscpi_cmd = x\n", file));
    ASSERT_TRUE(d.ParseDefinitionText("{command}\n1 = A\n"));
    Cdev_scpi copy;
    // Assigns to an existing object, then clears the source, so lists shared between the two would
    // come out empty in the copy.
    copy = d;
    d.Clear();
    EXPECT_TRUE(d.Commands().empty());
    EXPECT_FALSE(d.IsServerMode());
    ASSERT_EQ(copy.Commands().size(), 1u);
    EXPECT_FALSE(copy.IsServerMode());
}

// Googletest builds a new fixture for each test, so each starts with its own TempDir.
class LoadDefinitionsTest : public ::testing::Test {
protected:
    void Write(const std::string& name, const std::string& text) {
        // A failed ASSERT here leaves only this helper; the calling test runs on.
        ASSERT_TRUE(WriteFileBytes(dir.File(name), text));
    }
    TempDir dir;
};

TEST_F(LoadDefinitionsTest, LoadsTheFileTheProjectNamesOnce) {
    // CR LF endings show that the CR does not become part of the mode or the file name.
    Write(kScpiProjectFileName, "scpi_mode = SERVER\r\nscpi_cmd = defs.conf\r\n");
    Write("defs.conf", "{command}\r\n7 = SYSTem:DATE?\r\n8 = LOST");
    Cdev_scpi d;
    ASSERT_TRUE(d.LoadDefinitions(dir.path()));
    EXPECT_TRUE(d.IsLoaded());
    ASSERT_EQ(d.Commands().size(), 1u);  // the line without its break is lost
    EXPECT_EQ(d.Commands()[0].commandCode, 7u);
    // Refused because the first load set loaded; the count below proves that nothing was appended
    // twice.
    EXPECT_FALSE(d.LoadDefinitions(dir.path()));  // no reload
    EXPECT_EQ(d.Commands().size(), 1u);
}

// Each step gets further than the one before: no project file, a project naming an absent file,
// then a definition file with an unknown section. A new object per step keeps leftovers out of the
// count at the end.
TEST_F(LoadDefinitionsTest, Failures) {
    Cdev_scpi missingProject;
    EXPECT_FALSE(missingProject.LoadDefinitions(dir.path()));

    Write(kScpiProjectFileName, "scpi_mode = SERVER\nscpi_cmd = absent.ini\n");
    Cdev_scpi missingDefinitions;
    EXPECT_FALSE(missingDefinitions.LoadDefinitions(dir.path()));

    Write(kScpiProjectFileName, "scpi_mode = SERVER\nscpi_cmd = bad.ini\n");
    Write("bad.ini", "{command}\n1 = A\n{nonsense}\n2 = B\n");
    Cdev_scpi bad;
    EXPECT_FALSE(bad.LoadDefinitions(dir.path()));
    EXPECT_FALSE(bad.IsLoaded());
    EXPECT_EQ(bad.Commands().size(), 1u);  // what was read before the fault stays
}

// An empty definition text has no line to refuse, so it is accepted, unlike an empty project text,
// which lacks its keys.
TEST_F(LoadDefinitionsTest, AnEmptyDefinitionFileLoads) {
    Write(kScpiProjectFileName, "scpi_mode = SERVER\nscpi_cmd = empty.ini\n");
    Write("empty.ini", "");
    Cdev_scpi d;
    EXPECT_TRUE(d.LoadDefinitions(dir.path()));
    EXPECT_TRUE(d.Commands().empty());
}

}  // namespace
