/*
 * Feeds small CSV texts to the section parsers and compares the stored columns, the column lists
 * and the exact log lines. The tests go through Run, which loads a text into the fixture's table
 * and calls one parser on tables that all tests share. A parser clears its own section at the
 * start, so repeated runs do not add up in the columns. Log lines do add up within a test, which
 * is why ClearLog comes before a run whose log is compared after earlier failures.
 */
#include "history/csv_table_sections.h"

#include <gtest/gtest.h>

#include <functional>

#include "csv_test_fixture.h"

namespace {

using history_test::CsvLines;
using history_test::CsvParseTest;
using history_test::Strings;
using history_test::ToGbk;
using history_test::U8;

// A reference, so the expectations read the very tables the parsers fill. Standing at namespace
// scope, it can be used by the captureless lambdas of the last test.
CsvHistoryTables& t = history_test::connectionTables;
using Parser = bool (*)(CsvHistoryTables&, const CsvTextTable&, int);

class CsvTableSectionTest : public CsvParseTest {
protected:
    // Load has to come first: it fills table_, and the reader takes its code page from the tables
    // at the moment the parser builds it. Rows count from 1, and the default 65001 is UTF-8.
    bool Run(Parser parser, const std::string& text, int codePage = 65001, int startRow = 1) {
        Load(text, codePage);
        return parser(t, table_, startRow);
    }
};

// Has to equal the closing line of the channel scan section to the character, since the log is
// compared as whole strings.
constexpr const char* kScanClosing =
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容数据异常为空值...";

// Starting at row 4 passes over the bare title in row 2. From row 2 the empty row 3 would be taken
// for the header and no column would be filled.
TEST_F(CsvTableSectionTest, ChannelScanStoresTheNamedColumnsOnly) {
    ASSERT_TRUE(Run(ParseCsvChannelScan,
                    CsvLines({"[Content]", "Channel Scan", "", "[channel scan]",
                              "No.,Ch,EIA CH,Freq (MHz),level/power (dbmv)", "1,C1,2,52.50,10.5",
                              "2,C2,3,60.00,>11", "3,C3,4,68.00,--.-", "", "[Tilt]"}),
                    65001, 4));
    // The list shows the spelling of the name table although the file wrote "level/power (dbmv)",
    // and it holds "No.", whose cells are not stored.
    EXPECT_EQ(U8(t.channelScanColumns[0]),
              (Strings{"No.", "Ch", "EIA CH", "Freq (MHz)", "Level/Power (dBmV)"}));
    const ChannelScanRecord& r = t.channelScans;
    EXPECT_EQ(U8(r[kScanCh]), (Strings{"C1", "C2", "C3"}));
    EXPECT_EQ(U8(r[kScanEiaCh]), (Strings{"2", "3", "4"}));
    EXPECT_EQ(U8(r[kScanFreq]), (Strings{"52.50", "60.00", "68.00"}));
    // Values are kept as text, so ">11" and "--.-" pass unchanged.
    EXPECT_EQ(U8(r[kScanLevelPower]), (Strings{"10.5", ">11", "--.-"}));
    for (std::size_t c : {kScanType, kScanAudioBw, kScanAudioLevel, kScanMer, kScanPreBer, kScanPostBer})
        EXPECT_TRUE(r[c].empty()) << c;
    // A successful parse writes no log line.
    EXPECT_TRUE(Log().empty());
}

// The empty row and the row "x,y" ahead of the title show that the search passes over both.
TEST_F(CsvTableSectionTest, TitleIsFoundBareOrBracketedInAnyCaseButOnlyInColumnOne) {
    for (const char* title : {"Channel Scan", "[CHANNEL SCAN]", "channel scan"}) {
        EXPECT_TRUE(Run(ParseCsvChannelScan, CsvLines({"", "x,y", title, "Ch", "5", ""}))) << title;
        // One entry after each of the three runs also proves that the parser clears the column
        // before it fills it.
        EXPECT_EQ(U8(t.channelScans[kScanCh]), Strings{"5"}) << title;
    }
    ClearLog();
    EXPECT_FALSE(Run(ParseCsvChannelScan, CsvLines({"x,[Channel Scan]", "Ch", "5", ""})));
    // The failure comes before any header is read, so the closing line stands alone.
    EXPECT_EQ(Log(), Strings{kScanClosing});
}

// The number at the end belongs to the second name of a pair. In the first case "Level/Power
// (dBm)" meets the column already taken by the dBμV name, and its code is 3. These lines keep the
// comma before the closing bracket; the last case, an unknown name, uses the ordinary line with
// (7) and has none.
TEST_F(CsvTableSectionTest, SecondLevelColumnInChannelScanIsRefusedWithItsCode) {
    struct Case {
        std::string header;
        std::string line;
    } cases[] = {
        {"Ch,Level/Power (dBμV),Level/Power (dBm)",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(Ch,Level/Power "
         "(dBμV),)异常失败(失败位置:Level/Power (dBm))(3)..."},
        {"Level/Power (dBm),Level/Power (dBμV)",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(Level/Power "
         "(dBm),)异常失败(失败位置:Level/Power (dBμV))(1)..."},
        {"Level/Power (dBm),Level/Power (dBmV)",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(Level/Power "
         "(dBm),)异常失败(失败位置:Level/Power (dBmV))(2)..."},
        {"Audio.Level (dBm),Audio.Level (dBμV)",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(Audio.Level "
         "(dBm),)异常失败(失败位置:Audio.Level (dBμV))(4)..."},
        {"Audio.Level (dBm),Audio.Level (dBmV)",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(Audio.Level "
         "(dBm),)异常失败(失败位置:Audio.Level (dBmV))(5)..."},
        {"Audio.Level (dBμV),Audio.Level (dBm)",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(Audio.Level "
         "(dBμV),)异常失败(失败位置:Audio.Level (dBm))(6)..."},
        {"No.,Ch,Foo",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(No.,Ch)异常失败(失败位置:Foo)(7)..."},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_FALSE(Run(ParseCsvChannelScan, CsvLines({"[Channel Scan]", c.header, "1,2,3", ""})))
            << c.header;
        EXPECT_EQ(Log(), (Strings{c.line, kScanClosing})) << c.header;
        // By the time of the refusal the names before it were already in the list, so this checks
        // the clearing in Fail and not just an early return.
        EXPECT_TRUE(t.channelScanColumns[0].empty());
        for (std::size_t i = 0; i < ChannelScanRecord::size(); ++i) EXPECT_TRUE(t.channelScans[i].empty());
    }
    // One level/power and one audio-level column together are fine.
    EXPECT_TRUE(Run(ParseCsvChannelScan,
                    CsvLines({"[Channel Scan]", "Level/Power (dBm),Audio.Level (dBm)", "1,2", ""})));
}

// Covers two names for one column, the same name twice, two units and a difference in case only.
// "Freq (MHz)" twice in the channel scan gets (7), because it has no second level code. For
// "QLTY,qlty" the first part of the line shows the table's spelling and the second the cell as the
// file wrote it.
TEST_F(CsvTableSectionTest, HeaderNamingOneColumnTwiceIsRefused) {
    struct Case {
        Parser parser;
        std::string title;
        std::string header;
        std::string line;
        std::string closing;
    } cases[] = {
        {ParseCsvTilt, "[Tilt]", "No.,Ch,STD CH",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析斜率内容目录(No.,Ch)异常失败(失败位置:STD CH)(2)...",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析斜率数据异常为空值..."},
        {ParseCsvChannelScan, "[Channel Scan]", "Freq (MHz),Freq (MHz)",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(Freq (MHz))异常失败(失败位置:Freq "
         "(MHz))(7)...",
         kScanClosing},
        {ParseCsvAnalogChannelTest, "[Analog Channel Test]", "Level (dBμV),Level (dBm)",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析模拟频道测量内容目录(Level "
         "(dBμV))异常失败(失败位置:Level (dBm))(10)...",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析模拟频道测量数据异常为空值..."},
        {ParseCsvSpectrum, "[Spectrum]", "QLTY,qlty",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱内容目录(QLTY)异常失败(失败位置:qlty)(2)...",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱数据异常为空值..."},
        {ParseCsvCmConfigureFile, "[CM Configure File]", "STD CH,ID,STD CH",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析CM配置文件内容目录(STD CH,ID)异常失败(失败位置:STD "
         "CH)(2)...",
         "ZolServer(解析KT310历史记录(CSV)数据) 解析CM配置文件内容数据异常为空值..."},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_FALSE(Run(c.parser, CsvLines({c.title, c.header, "1,2,3", ""}))) << c.header;
        EXPECT_EQ(Log(), (Strings{c.line, c.closing})) << c.header;
    }
    // "No." names no stored column: written twice it harms nothing.
    EXPECT_TRUE(Run(ParseCsvTilt, CsvLines({"[Tilt]", "No.,Ch,No.,QLTY", "1,C5,1,ok", ""})));
    // "ok" stands in cell 4, so finding it under QLTY shows that the repeated "No." still takes up
    // its position.
    EXPECT_EQ(U8(t.tilts[kTiltQlty]), Strings{"ok"});
}

// Type and QLTY are valid names with values in the row, yet they lie behind the empty cell and so
// stay unread.
TEST_F(CsvTableSectionTest, HeaderEndsAtAnEmptyCell) {
    ASSERT_TRUE(Run(ParseCsvTilt, CsvLines({"[Tilt]", "Ch,EIA CH,,Type,QLTY", "C1,5,x,Analog,ok", ""})));
    EXPECT_EQ(U8(t.tiltColumns[0]), (Strings{"Ch", "EIA CH"}));
    EXPECT_EQ(U8(t.tilts[kTiltEiaCh]), Strings{"5"});
    EXPECT_TRUE(t.tilts[kTiltType].empty());
    EXPECT_TRUE(t.tilts[kTiltQlty].empty());
}

// The result is true and the three names are kept. The row "9,9,9" lies behind the empty line and
// is not reached.
TEST_F(CsvTableSectionTest, HeaderFollowedByAnEmptyLineGivesNoRows) {
    ASSERT_TRUE(Run(ParseCsvTilt, CsvLines({"Tilt", "No.,Ch,TILT (dB)", "", "9,9,9"})));
    EXPECT_EQ(t.tiltColumns[0].size(), 3u);
    for (std::size_t i = 0; i < TiltRecord::size(); ++i) EXPECT_TRUE(t.tilts[i].empty());
}

// Four rows are stored, so each column has four entries. The second row has an empty first cell
// and still counts, its fourth cell "extra" has no name and is dropped, and "not read" comes after
// the empty line.
TEST_F(CsvTableSectionTest, DataRowsShorterThanTheHeaderGiveEmptyTextsAndEndOnlyAtAnEmptyLine) {
    ASSERT_TRUE(Run(ParseCsvTilt, CsvLines({"[Tilt]", "Ch,Type,QLTY", "C1", ",Digital,ok,extra", "[Spectrum]",
                                            "Freq (MHz)", "", "not read"})));
    const TiltRecord& r = t.tilts;
    // A title of the next section right after the rows is read as a data row.
    EXPECT_EQ(U8(r[kTiltCh]), (Strings{"C1", "", "[Spectrum]", "Freq (MHz)"}));
    EXPECT_EQ(U8(r[kTiltType]), (Strings{"", "Digital", "", ""}));
    EXPECT_EQ(U8(r[kTiltQlty]), (Strings{"", "ok", "", ""}));
}

// The search starts at row 1 and stops at row 3. Row 4 then becomes the header, row 5 the data and
// the empty row 6 the end, so the bracketed title in row 7 is never seen.
TEST_F(CsvTableSectionTest, RowsOfAnEarlierSectionCanBeTakenForTheTitle) {
    // An item named Tilt in [Channel Scan Result] is the first row that reads as the Tilt title.
    ASSERT_TRUE(Run(ParseCsvTilt, CsvLines({"[Channel Scan Result]", "Item,Result", "Tilt", "Ch", "C1", "",
                                            "[Tilt]", "QLTY", "ok", ""})));
    EXPECT_EQ(U8(t.tiltColumns[0]), Strings{"Ch"});
    EXPECT_EQ(U8(t.tilts[kTiltCh]), Strings{"C1"});
    EXPECT_TRUE(t.tilts[kTiltQlty].empty());
}

// A line of spaces has no first cell for the reader, unlike an empty line, so the title in row 3
// is not reached. The two later runs find the title but no header under it, once because of a line
// of spaces and once because the text ends; each adds one closing line.
TEST_F(CsvTableSectionTest, SearchStopsAtALineOfSpacesOrAMissingHeader) {
    EXPECT_FALSE(Run(ParseCsvTilt, CsvLines({"x", "   ", "[Tilt]", "Ch", "1", ""})));
    EXPECT_EQ(Log(), Strings{"ZolServer(解析KT310历史记录(CSV)数据) 解析斜率数据异常为空值..."});
    ClearLog();
    EXPECT_FALSE(Run(ParseCsvTilt, CsvLines({"[Tilt]", "  "})));
    EXPECT_FALSE(Run(ParseCsvTilt, CsvLines({"[Tilt]"})));
    EXPECT_EQ(Log().size(), 2u);
}

// The tables are set to dBmV while the header says dBμV. The value is stored all the same, as the
// parser decides by the name alone and does not convert.
TEST_F(CsvTableSectionTest, TiltLevelColumnTakesEveryUnit) {
    t.csvLevelUnits = kLevelDbmv;
    ASSERT_TRUE(Run(ParseCsvTilt, CsvLines({"[Tilt]", "Level/Power (dBμV),TILT (dB)", "98.5,1.5", ""})));
    EXPECT_EQ(U8(t.tilts[kTiltLevelPower]), Strings{"98.5"});
    EXPECT_EQ(U8(t.tilts[kTiltTilt]), Strings{"1.5"});
    // The tables are shared, so the unit is put back for the tests that follow.
    t.csvLevelUnits = 0;
}

// "μ", "°" and the channel name have different bytes in UTF-8 and GBK, so equal results for 65001
// and 936 show that cells are decoded before names are compared and values stored.
TEST_F(CsvTableSectionTest, AnalogTestMuAndDegreeNamesInGbkAndUtf8) {
    const std::string text = CsvLines(
        {"[Analog Channel Test]",
         "No.,Ch,Level (dBμV),Audio.Level (dBμV),DP (°),DG (%),HUM (50/60Hz),C/CSO (dB),FM Max Dev,CNR (dB)",
         "1,频道1,75.2,65.0,2.5,3.1,-60,55,40,50", ""});
    for (int codePage : {65001, 936}) {
        ASSERT_TRUE(Run(ParseCsvAnalogChannelTest, codePage == 936 ? ToGbk(text) : text, codePage))
            << codePage;
        EXPECT_EQ(U8(t.analogTestColumns[0]),
                  (Strings{"No.", "Ch", "Level (dBμV)", "Audio.Level (dBμV)", "DP (°)", "DG (%)",
                           "HUM (50/60Hz)", "C/CSO (dB)", "FM Max Dev", "CNR (dB)"}));
        EXPECT_EQ(U8(t.analogTestChannels[kAnalogCh]), Strings{"频道1"});
        EXPECT_EQ(U8(t.analogTestLevels[0]), Strings{"75.2"});
        EXPECT_EQ(U8(t.analogTestLevels[1]), Strings{"65.0"});
        EXPECT_EQ(U8(t.analogTestDgDps[0]), Strings{"2.5"});
        EXPECT_EQ(U8(t.analogTestDgDps[1]), Strings{"3.1"});
        EXPECT_EQ(U8(t.analogTestHums[1]), Strings{"-60"});
        EXPECT_EQ(U8(t.analogTestBeats[1]), Strings{"55"});
        // C/CTB shares a record with C/CSO but is not in the header, so its column stays empty
        // beside a filled one.
        EXPECT_TRUE(t.analogTestBeats[0].empty());
        EXPECT_EQ(U8(t.analogTestFmDevs[1]), Strings{"40"});
        EXPECT_EQ(U8(t.analogTestCnrs[0]), Strings{"50"});
    }
}

// U+00B5 looks like the Greek letter of the name table but is a different character, and no
// folding takes place, so the header is refused. In the expected log text the sign appears as "?".
TEST_F(CsvTableSectionTest, MicroSignIsNotTheGreekMu) {
    EXPECT_FALSE(Run(ParseCsvSpectrum, CsvLines({"[Spectrum]", "Freq (MHz),Level (dB\u00B5V)", "1,2", ""})));
    EXPECT_EQ(Log(), (Strings{"ZolServer(解析KT310历史记录(CSV)数据) 解析频谱内容目录(Freq "
                              "(MHz))异常失败(失败位置:Level (dB?V))(2)...",
                              "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱数据异常为空值..."}));
}

// The eleven header names spread over four records, and "SAVE CONS" feeds none of them. The
// columns after it still line up, which a lost position would break. The values are stored as they
// are, the Chinese words and "---" among them.
TEST_F(CsvTableSectionTest, DigitalTestFillsItsFourRecords) {
    const std::string text = ToGbk(CsvLines({"[Digital Channel Test]",
                                             "No.,SAVE CONS,STD CH,Freq (MHz),Mode,Power (dBmV),Lock "
                                             "Status,Post-BER,HUM (200/240Hz),Corr Bits,QLTY",
                                             "1,是,D1,474.00,256QAM,5.5,锁定,1.0E-9,-55,12,合格",
                                             "2,否,D2,482.00,64QAM,6.0,失锁,---,-50,0,不合格", ""}));
    ASSERT_TRUE(Run(ParseCsvDigitalChannelTest, text, 936));
    EXPECT_EQ(U8(t.digitalTestChannels[kDigitalCh]), (Strings{"D1", "D2"}));
    EXPECT_EQ(U8(t.digitalTestChannels[kDigitalMode]), (Strings{"256QAM", "64QAM"}));
    EXPECT_EQ(U8(t.digitalTestChannels[kDigitalQlty]), (Strings{"合格", "不合格"}));
    EXPECT_EQ(U8(t.digitalTestQualities[kQualityPower]), (Strings{"5.5", "6.0"}));
    EXPECT_EQ(U8(t.digitalTestQualities[kQualityLockStatus]), (Strings{"锁定", "失锁"}));
    EXPECT_EQ(U8(t.digitalTestQualities[kQualityPostBer]), (Strings{"1.0E-9", "---"}));
    EXPECT_EQ(U8(t.digitalTestHums[4]), (Strings{"-55", "-50"}));
    EXPECT_EQ(U8(t.digitalTestCounters[3]), (Strings{"12", "0"}));
    EXPECT_TRUE(t.digitalTestCounters[0].empty());
}

// The rows use three spellings of an item: bare, in angle brackets and in lower case. "sweep mode"
// has no third cell and gives one empty text, while ATT is absent and gives no entry at all.
TEST_F(CsvTableSectionTest, SpectrumSettingRowsAreReadByPosition) {
    ASSERT_TRUE(
        Run(ParseCsvSpectrumSetting, CsvLines({"[Spectrum Setting]", "No.,Item,Value", "1,RBW,30 kHz",
                                               "2,<Span>,100 MHz", "3,sweep mode", "", "[Spectrum]"})));
    EXPECT_EQ(U8(t.spectrumSettingColumns[0]), (Strings{"No.", "Item", "Value"}));
    const SpectrumSettingRecord& r = t.spectrumSettings;
    EXPECT_EQ(U8(r[kSettingRbw]), Strings{"30 kHz"});
    EXPECT_EQ(U8(r[kSettingSpan]), Strings{"100 MHz"});
    EXPECT_EQ(U8(r[kSettingSweepMode]), Strings{""});
    EXPECT_TRUE(r[kSettingAtt].empty());

    // Both rows come after a good RBW row. An unknown item is quoted in its log line; an empty one
    // has a line of its own.
    const std::pair<std::string, std::string> refused[] = {
        {"3,Foo,1", "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱设置异常失败(失败位置:Foo)..."},
        {"3,,1", "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱设置异常失败(失败位置为空值)..."},
    };
    for (const auto& [row, line] : refused) {
        ClearLog();
        EXPECT_FALSE(Run(ParseCsvSpectrumSetting,
                         CsvLines({"[Spectrum Setting]", "No.,Item,Value", "1,RBW,3", row, ""})));
        EXPECT_EQ(Log(),
                  (Strings{line, "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱设置数据异常为空值..."}));
        // The RBW value was stored before the bad row was met, so this holds only because Fail
        // clears the section again.
        EXPECT_TRUE(t.spectrumSettings[kSettingRbw].empty());
    }
}

// The row "12,S12,100.00,3" fills columns 0 to 3, and its ID switches to text lines. The next two
// rows are collected from their first cell only, which drops "ignored". The repeated header stores
// the collected text and switches back, and the text of the second channel is stored after the
// last row.
TEST_F(CsvTableSectionTest, CmConfigureFileCollectsTheTextLinesOfEachModem) {
    ASSERT_TRUE(Run(ParseCsvCmConfigureFile,
                    CsvLines({"[CM Configure File]", "STD CH,EIA CH,Freq (MHz),ID", "12,S12,100.00,3",
                              "NetworkAccess 1,ignored", "MaxCPE 4", "STD CH,EIA CH,Freq (MHz),ID",
                              "13,S13,108.00,4", "ClassOfService", ""})));
    const StringColumns5Record& r = t.cmConfigFiles;
    EXPECT_EQ(U8(r[0]), (Strings{"12", "13"}));
    EXPECT_EQ(U8(r[1]), (Strings{"S12", "S13"}));
    EXPECT_EQ(U8(r[2]), (Strings{"100.00", "108.00"}));
    EXPECT_EQ(U8(r[3]), (Strings{"3", "4"}));
    EXPECT_EQ(U8(r[4]), (Strings{"NetworkAccess 1<br />MaxCPE 4<br />", "ClassOfService<br />"}));
}

TEST_F(CsvTableSectionTest, GisInformationHoldsAtMostOneRow) {
    ASSERT_TRUE(
        Run(ParseCsvGisInformation, CsvLines({"[Gis Information]", "SMID,CODE,ADDRESS", "7,A01,东路", ""})));
    EXPECT_EQ(U8(t.gisInfos[0]), Strings{"7"});
    EXPECT_EQ(U8(t.gisInfos[2]), Strings{"东路"});

    // Without a data row the parser succeeds, drops the row of the run before and still lists the
    // three names.
    ASSERT_TRUE(Run(ParseCsvGisInformation, CsvLines({"Gis Information", "SMID,CODE,ADDRESS", ""})));
    EXPECT_TRUE(t.gisInfos[0].empty());
    EXPECT_EQ(t.gisInfoColumns[0].size(), 3u);

    ClearLog();
    EXPECT_FALSE(Run(ParseCsvGisInformation,
                     CsvLines({"[Gis Information]", "SMID,CODE,ADDRESS", "7,A,B", "8,C,D", ""})));
    // The line about the number of records comes first and the closing line second. Both use the
    // GIS prefix.
    EXPECT_EQ(
        Log(),
        (Strings{
            "ZolServer(解析KT310历史记录(CSV)数据GIS) 解析GIS文件信息内容数量超出一条记录,csv文件异常错误...",
            "ZolServer(解析KT310历史记录(CSV)数据GIS) 解析GIS文件信息内容数据异常为空值..."}));
    EXPECT_TRUE(t.gisInfos[0].empty());
    EXPECT_TRUE(t.gisInfoColumns[0].empty());
}

// Every member finds its own title, stores a cell under one of its names, and logs its own
// closing line when its section is missing.
TEST_F(CsvTableSectionTest, EveryMemberHasItsTitleNamesAndLines) {
    struct Case {
        Parser parser;
        std::string title;
        std::string name;
        // The lambdas return std::cref because a plain return would give back a copy, and the
        // reference that std::function hands out would then point to a destroyed temporary.
        // Calling it after Run reads the column as it is at that moment.
        std::function<const TextList&()> column;
        std::string closing;
    } cases[] = {
        {ParseCsvChannelScan, "Channel Scan", "Post-BER",
         [] { return std::cref(t.channelScans[kScanPostBer]); }, kScanClosing},
        {ParseCsvChannelScanResult, "Channel Scan Result", "Result",
         [] { return std::cref(t.channelScanResults[1]); },
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描结果数据异常为空值..."},
        {ParseCsvAnalogChannelTest, "Analog Channel Test", "ICR (dB)",
         [] { return std::cref(t.analogTestIcrs[0]); },
         "ZolServer(解析KT310历史记录(CSV)数据) 解析模拟频道测量数据异常为空值..."},
        {ParseCsvDigitalChannelTest, "Digital Channel Test", "EVM",
         [] { return std::cref(t.digitalTestQualities[kQualityEvm]); },
         "ZolServer(解析KT310历史记录(CSV)数据) 解析数字频道测量数据异常为空值..."},
        {ParseCsvTilt, "Tilt", "TILT (dB)", [] { return std::cref(t.tilts[kTiltTilt]); },
         "ZolServer(解析KT310历史记录(CSV)数据) 解析斜率数据异常为空值..."},
        {ParseCsvSpectrum, "Spectrum", "Level (dBm)", [] { return std::cref(t.spectrumPoints[1]); },
         "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱数据异常为空值..."},
        {ParseCsvCmInformation, "CM Information", "Level Correction",
         [] { return std::cref(t.cmInfos[kCmInfoLevelCorrection]); },
         "ZolServer(解析KT310历史记录(CSV)数据) 解析CM信息内容数据异常为空值..."},
        {ParseCsvGisInformation, "Gis Information", "ADDRESS", [] { return std::cref(t.gisInfos[2]); },
         "ZolServer(解析KT310历史记录(CSV)数据GIS) 解析GIS文件信息内容数据异常为空值..."},
    };
    // Each case has a one-cell header, so the row "v1" under it must land in the given column. The
    // spectrum setting and configuration file parsers read their rows by other rules and are
    // covered by their own tests.
    for (const Case& c : cases) {
        ASSERT_TRUE(Run(c.parser, CsvLines({"[" + c.title + "]", c.name, "v1", ""}))) << c.title;
        EXPECT_EQ(U8(c.column()), Strings{"v1"}) << c.title;
        ClearLog();
        // The same header and value under a foreign title: the search goes past them to the end of
        // the text. The column still held "v1" from the first run, so finding it empty shows that
        // a missing section also clears old data.
        EXPECT_FALSE(Run(c.parser, CsvLines({"[Other]", c.name, "v1", ""}))) << c.title;
        EXPECT_EQ(Log(), Strings{c.closing}) << c.title;
        EXPECT_TRUE(c.column().empty()) << c.title;
    }
}

}  // namespace
