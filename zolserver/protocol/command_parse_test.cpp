#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/command_dictionary.h"

namespace {

constexpr char kDefinitions[] =
    "receive_type = all;\n"
    "{inner float}\nfreq;\n"
    "{inner integer}\nn;\n"
    "{inner character}\nt;\n"
    "{inner percent}\npct;\n"
    "{const}\nMAXimum = 100;\nMINimum = -5;\n"
    "{unit}\nK = 8;\nMHZ = 9;\nGHZ = 10;\nDB = 3;\n"
    "{command}\n"
    "100 = SYSTem:DATE?\n"
    "101 = [SOURce:]FREQuency <freq>,[<MAXimum>]\n"
    "102 = SYSTem:UPGRade:VERSion?\n"
    "103 = *IDN?\n"
    "104 = MEASure<n>:POWer?\n"
    "105 = DEVice:NAME <t>\n"
    "106 = RS232:BAUD <n>\n"
    "107 = MEASure\n"
    "108 = LEVel <n>\n"
    "109 = LEVel [<freq>]\n"
    "110 = MODE <MAXimum|t>\n"
    "112 = GAIN <pct>\n"
    "113 = OPTional[:LEVel]:SET [<n>]\n"
    "114 = ROUTe:[CHANnel]:OPEN <n>\n"
    "115 = CONFigure[:]VOLTage <n>\n"
    "116 = STATe <ON=1|OFF=0>\n"
    "117 = :LEADing:COLon\n"
    "118 = SWEep:POINts <n>,[<n>]\n"
    "119 = ALTernative <MAXimum|n>\n"
    "120 = NUMBer [<n|t>]\n";

Cdev_scpi MakeDictionary() {
    Cdev_scpi d;
    EXPECT_TRUE(d.ParseDefinitionText(kDefinitions));
    return d;
}

struct Expected {
    std::uint32_t code;
    std::vector<std::int64_t> ints = {};
    std::vector<double> floats = {};
    std::vector<std::int32_t> units = {};
    std::vector<std::string> texts = {};
};

struct ParseCase {
    const char* line;                // sent with CR LF
    std::vector<Expected> expected;  // empty: the line does not parse
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesAsExpected) {
    static const Cdev_scpi dictionary = MakeDictionary();
    const ParseCase& c = GetParam();
    std::vector<ScpiParsedCommandRecord> out;
    bool ok = dictionary.ParseCommandText(out, std::string(c.line) + "\r\n");
    ASSERT_EQ(ok, !c.expected.empty()) << c.line;
    ASSERT_EQ(out.size(), c.expected.size()) << c.line;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Expected& e = c.expected[i];
        EXPECT_EQ(out[i].commandCode, e.code) << c.line;
        EXPECT_EQ(out[i].integerValues, e.ints) << c.line;
        ASSERT_EQ(out[i].floatValues.size(), e.floats.size()) << c.line;
        for (std::size_t f = 0; f < e.floats.size(); ++f)
            EXPECT_DOUBLE_EQ(out[i].floatValues[f], e.floats[f]) << c.line;
        EXPECT_EQ(out[i].unitCodes, e.units) << c.line;
        EXPECT_EQ(out[i].texts, e.texts) << c.line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, ParseTable,
    ::testing::Values(ParseCase{"SYST:DATE?", {{100}}}, ParseCase{"SYSTEM:DATE?", {{100}}},
                      ParseCase{":system:date?", {{100}}}, ParseCase{"  SYST:DATE?  ", {{100}}},
                      ParseCase{"SYST:DATE ?", {{100}}},
                      // a query needs its '?', and only the exact short or long form matches
                      ParseCase{"SYST:DATE", {}}, ParseCase{"SYSTE:DATE?", {}}, ParseCase{"SYST:DATE:X?", {}},
                      ParseCase{"SYST:UPGR:VERS?", {{102}}}, ParseCase{"system:upgrade:version?", {{102}}},
                      ParseCase{"*IDN?", {{103}}}, ParseCase{"*idn?", {{103}}},
                      // optional levels: [KEY:] at the start, [:KEY] after a keyword, [KEY] between
                      ParseCase{"SOUR:FREQ 1", {{101, {}, {1}}}}, ParseCase{"FREQ 1", {{101, {}, {1}}}},
                      ParseCase{"OPT:SET 3", {{113, {3}}}}, ParseCase{"OPT:LEV:SET 3", {{113, {3}}}},
                      ParseCase{"OPTIONAL:LEVEL:SET", {{113}}}, ParseCase{"ROUT:OPEN 1", {{114, {1}}}},
                      ParseCase{"ROUT:CHAN:OPEN 1", {{114, {1}}}},
                      // "[:]" drops the keyword before it
                      ParseCase{"VOLT 5", {{115, {5}}}}, ParseCase{"CONF:VOLT 5", {}},
                      // a definition with a leading ':' has an empty first keyword
                      ParseCase{":LEAD:COL", {}}, ParseCase{"LEAD:COL", {}}));

INSTANTIATE_TEST_SUITE_P(
    Suffixes, ParseTable,
    ::testing::Values(ParseCase{"MEAS2:POW?", {{104, {2}}}}, ParseCase{"meas12:pow?", {{104, {12}}}},
                      // "2?" is the suffix: no query level, and MEASure takes no parameter
                      ParseCase{"MEAS2?", {}}, ParseCase{"MEAS2", {}}, ParseCase{"MEAS", {{107}}},
                      // a keyword with a digit can never match
                      ParseCase{"RS232:BAUD 9600", {}}));

INSTANTIATE_TEST_SUITE_P(
    Parameters, ParseTable,
    ::testing::Values(ParseCase{"DEV:NAME Probe 7", {{105, {}, {}, {}, {"Probe 7"}}}},
                      ParseCase{"DEV:NAME   Probe \t 7", {{105, {}, {}, {}, {"Probe 7"}}}},
                      ParseCase{"DEV:NAME a, b", {{105, {}, {}, {}, {"a", "b"}}}},
                      ParseCase{"DEV:NAME a,,b", {{105, {}, {}, {}, {"a", "", "b"}}}},
                      // a blank before the parameters lets them hold ':'
                      ParseCase{"DEV:NAME 00:11:22:33:44:55", {{105, {}, {}, {}, {"00:11:22:33:44:55"}}}},
                      ParseCase{"DEV:NAME", {}},
                      // a mandatory first parameter must be there; an optional one may be left out
                      ParseCase{"FREQ", {}}, ParseCase{"NUMB", {{120}}},
                      ParseCase{"SWE:POIN 5,6", {{118, {5, 6}}}}, ParseCase{"SWE:POIN 5", {{118, {5}}}},
                      // only the last parameter decides; one that nothing accepts is dropped
                      ParseCase{"SWE:POIN 5,abc", {}}, ParseCase{"SWE:POIN abc,5", {{118, {5}}}},
                      // a query is accepted whatever its last parameter, but not without parameter records
                      ParseCase{"MEAS2:POW? x", {{104, {2}}}}, ParseCase{"SYST:DATE? 5", {}}));

INSTANTIATE_TEST_SUITE_P(
    AlternativesAndConstants, ParseTable,
    ::testing::Values(ParseCase{"SOUR:FREQ 10,MAX", {{101, {100}, {10}}}},
                      ParseCase{"SOUR:FREQ 10,MAXIMUM", {{101, {100}, {10}}}},
                      // constants are matched as sent: lower case names nothing
                      ParseCase{"SOUR:FREQ 10,max", {}}, ParseCase{"MODE MAX", {{110, {100}}}},
                      ParseCase{"MODE max", {{110, {}, {}, {}, {"max"}}}}, ParseCase{"STAT ON", {{116, {1}}}},
                      ParseCase{"STAT OFF", {{116, {0}}}}, ParseCase{"STAT on", {}},
                      ParseCase{"ALT MAX", {{119, {100}}}}, ParseCase{"ALT 7", {{119, {7}}}},
                      ParseCase{"NUMB 7", {{120, {7}}}},
                      ParseCase{"NUMB seven", {{120, {}, {}, {}, {"seven"}}}},
                      // one line, two definitions: both, in dictionary order
                      ParseCase{"LEV 5", {{108, {5}}, {109, {}, {5}}}}, ParseCase{"LEV", {{109}}}));

INSTANTIATE_TEST_SUITE_P(
    NumbersAndUnits, ParseTable,
    ::testing::Values(
        ParseCase{"FREQ 2.5MHZ", {{101, {}, {2500000}, {9}}}},
        ParseCase{"FREQ 2.5 mhz", {{101, {}, {2500000}, {9}}}},
        ParseCase{"FREQ -5K", {{101, {}, {-5000}, {8}}}}, ParseCase{"FREQ 0.0625K", {{101, {}, {62.5}, {8}}}},
        ParseCase{"FREQ 1.5GHZ", {{101, {}, {1500000000}, {10}}}},
        ParseCase{"FREQ 3DB", {{101, {}, {3}, {3}}}},
        // a suffix that names no unit is dropped
        ParseCase{"FREQ 7XYZ", {{101, {}, {7}}}},
        // an exponent is part of the number
        ParseCase{"FREQ 1E6", {{101, {}, {1000000}}}}, ParseCase{"FREQ 2.5e-3", {{101, {}, {0.0025}}}},
        ParseCase{"FREQ 1.5E3K", {{101, {}, {1500000}, {8}}}}, ParseCase{"FREQ 1e", {{101, {}, {1}}}},
        // hexadecimal and inf are not numbers
        ParseCase{"FREQ 0x10", {{101, {}, {0}}}}, ParseCase{"FREQ inf", {}}, ParseCase{"FREQ -inf", {}},
        ParseCase{"FREQ .5", {}}, ParseCase{"FREQ 1E999", {}},
        ParseCase{"LEV 1.5", {{108, {1}}, {109, {}, {1.5}}}},
        ParseCase{"LEV 1E3", {{108, {1000}}, {109, {}, {1000}}}},
        ParseCase{"LEV 2K", {{108, {2000}, {}, {8}}, {109, {}, {2000}, {8}}}},
        ParseCase{"LEV -9223372036854775808", {{108, {INT64_MIN}}, {109, {}, {-9223372036854775808.0}}}},
        // beyond 64 bits only the float reading takes it
        ParseCase{"LEV 99999999999999999999", {{109, {}, {1e20}}}}, ParseCase{"GAIN 50", {{112, {}, {0.5}}}},
        ParseCase{"GAIN 5E1", {{112, {}, {0.5}}}}, ParseCase{"GAIN abc", {{112, {}, {0}}}}));

TEST(ParseCommandText, NeedsALineTerminator) {
    Cdev_scpi d = MakeDictionary();
    std::vector<ScpiParsedCommandRecord> out;
    EXPECT_FALSE(d.ParseCommandText(out, "SYST:DATE?"));
    EXPECT_FALSE(d.ParseCommandText(out, "\r\n"));
    EXPECT_FALSE(d.ParseCommandText(out, ""));
    EXPECT_TRUE(out.empty());
}

TEST(ParseCommandText, SegmentsAfterTheLastTerminatorAreIgnored) {
    Cdev_scpi d = MakeDictionary();
    std::vector<ScpiParsedCommandRecord> out;
    EXPECT_TRUE(d.ParseCommandText(out, "SYST:DATE?\r\n*IDN?\r\nMEAS"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].commandCode, 100u);
    EXPECT_EQ(out[1].commandCode, 103u);
}

TEST(ParseCommandText, ASegmentWithoutCandidateFailsTheText) {
    Cdev_scpi d = MakeDictionary();
    std::vector<ScpiParsedCommandRecord> out;
    EXPECT_FALSE(d.ParseCommandText(out, "SYST:DATE?\r\nNOPE\r\n*IDN?\r\n"));
    ASSERT_EQ(out.size(), 1u);  // what the earlier segment gave stays
}

TEST(SplitCommandText, KeywordsParametersAndLevels) {
    Cdev_scpi d = MakeDictionary();
    ScpiSplitCommand s = d.SplitCommandText("meas2:pow? a , b");
    EXPECT_EQ(s.keywords, (std::vector<std::string>{"MEAS", "POW", "?"}));
    EXPECT_EQ(s.parameters, (std::vector<std::string>{"2", "a", "b"}));
    EXPECT_EQ(s.levels, (std::vector<std::int32_t>{0, -1, -1}));
    // the suffix of the last keyword runs to its end and keeps its case
    s = d.SplitCommandText("a:ch3x?");
    EXPECT_EQ(s.keywords, (std::vector<std::string>{"A", "CH"}));
    EXPECT_EQ(s.parameters, (std::vector<std::string>{"3x?"}));
    EXPECT_EQ(s.levels, (std::vector<std::int32_t>{1}));
    s = d.SplitCommandText("KEY ?x,y");
    EXPECT_EQ(s.keywords, (std::vector<std::string>{"KEY", "?"}));
    EXPECT_EQ(s.parameters, (std::vector<std::string>{"x", "y"}));
    s = d.SplitCommandText("KEY ?x");  // without a ',' behind it the piece stays a parameter
    EXPECT_EQ(s.keywords, (std::vector<std::string>{"KEY"}));
    EXPECT_EQ(s.parameters, (std::vector<std::string>{"?x"}));
}

TEST(ParseCommandText, ClientModeKeepsTheCaseOfDefinitions) {
    Cdev_scpi d;
    std::string name;
    ASSERT_TRUE(d.ParseProjectText("scpi_mode = CLIENT\nscpi_cmd = x\n", name));
    ASSERT_TRUE(
        d.ParseDefinitionText("{const}\nMAXimum = 100;\n{inner integer}\nn;\n{command}\n"
                              "100 = SYSTem:DATE?\n101 = SET <n|MAXimum>\n"));
    std::vector<ScpiParsedCommandRecord> out;
    EXPECT_TRUE(d.ParseCommandText(out, "syst:date?\r\n"));  // through the short form SYST
    out.clear();
    EXPECT_FALSE(d.ParseCommandText(out, "SYSTEM:DATE?\r\n"));  // the long form is SYSTem
    out.clear();
    ASSERT_TRUE(d.ParseCommandText(out, "SET MAXimum\r\n"));
    EXPECT_EQ(out[0].integerValues, (std::vector<std::int64_t>{100}));
}

}  // namespace
