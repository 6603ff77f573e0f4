/*
 * Runs the four block-section parsers on small CSV texts and compares the stored columns, the row
 * index pairs, the header names and the log lines. Run loads a text under a code page and calls
 * the parser from row 1. The results land in tables shared by the tests, and each parse clears its
 * own section there before it reads. The cases cover UTF-8 and GBK text, headers with empty or
 * repeated cells, blocks without measurements, and failures with their exact log lines.
 */
#include "history/csv_block_sections.h"

#include <gtest/gtest.h>

#include "csv_test_fixture.h"

namespace {

using history_test::CsvLines;
using history_test::CsvParseTest;
using history_test::Strings;
using history_test::ToGbk;
using history_test::U8;

CsvHistoryTables& t = history_test::connectionTables;
using Parser = bool (*)(CsvHistoryTables&, const CsvTextTable&, int);

std::string Line(const std::string& message) { return "ZolServer(解析KT310历史记录(CSV)数据) " + message; }

class CsvBlockSectionTest : public CsvParseTest {
protected:
    bool Run(Parser parser, const std::string& text, int codePage = 65001) {
        Load(text, codePage);
        return parser(t, table_, 1);
    }
};

TEST_F(CsvBlockSectionTest, ConstellationBlocksGivePairedRowIndices) {
    // The title search passes over the tilt section and its empty line, and the lower-case title
    // still matches. The empty line after the second block keeps the next section out.
    ASSERT_TRUE(Run(ParseCsvConstellation,
                    CsvLines({"[Tilt]", "Ch", "1", "", "[constellation]", "Ch,Freq (MHz),Mode",
                              "C1,474.00,256QAM", "No.,Point x,Point y", "1,0.5,-0.5", "2,1.5,-1.5",
                              "3,2.5,-2.5", "STD CH,Freq (MHz),Mode", "C2,482.00,64QAM",
                              "No.,Point x,Point y", "1,3,4", "2,5,6", "3,7,8", "", "[CM Upstream]"})));
    const ConstellationRecord& r = t.constellations;
    // Start and end per block: with one channel row and three measurement rows in each, the second
    // block starts at 1 and at 3.
    EXPECT_EQ(U8(r.channelRows), (Strings{"0", "1", "1", "2"}));
    EXPECT_EQ(U8(r.measureRows), (Strings{"0", "3", "3", "6"}));
    EXPECT_EQ(U8(r.channelInfo[kBlockCh]), (Strings{"C1", "C2"}));
    EXPECT_EQ(U8(r.channelInfo[kBlockFreq]), (Strings{"474.00", "482.00"}));
    EXPECT_EQ(U8(r.channelInfo[kBlockMode]), (Strings{"256QAM", "64QAM"}));
    EXPECT_TRUE(r.channelInfo[kBlockEiaCh].empty());
    EXPECT_EQ(U8(r.measures[kPointX]), (Strings{"0.5", "1.5", "2.5", "3", "5", "7"}));
    EXPECT_EQ(U8(r.measures[kPointY]), (Strings{"-0.5", "-1.5", "-2.5", "4", "6", "8"}));
    // The names of the header rows read last.
    EXPECT_EQ(U8(t.constellationColumns[0]), (Strings{"STD CH", "Freq (MHz)", "Mode"}));
    EXPECT_EQ(U8(t.constellationColumns[1]), (Strings{"No.", "Point x", "Point y"}));
    EXPECT_TRUE(Log().empty());
}

TEST_F(CsvBlockSectionTest, TitleAndHeaderAloneAreAnEmptySection) {
    // The empty line ends the section right after the header, so "C1,x" is not read and no index
    // pair is stored.
    ASSERT_TRUE(Run(ParseCsvConstellation, CsvLines({"Constellation", "Ch,Type", "", "C1,x"})));
    EXPECT_TRUE(t.constellations.channelRows.empty());
    EXPECT_TRUE(t.constellations.channelInfo[kBlockCh].empty());
    EXPECT_EQ(U8(t.constellationColumns[0]), (Strings{"Ch", "Type"}));
}

TEST_F(CsvBlockSectionTest, HeaderWithAnEmptyFirstCellNamesNothingButItsRowsCount) {
    // The empty first cell ends the header before "Type", so the two channel rows are counted as
    // the range 0 to 2 without being stored.
    ASSERT_TRUE(Run(ParseCsvConstellation,
                    CsvLines({"[Constellation]", ",Type", "C1,x", "C2,y", "No.,Point x", "1,9", ""})));
    EXPECT_EQ(U8(t.constellations.channelRows), (Strings{"0", "2"}));
    EXPECT_EQ(U8(t.constellations.measureRows), (Strings{"0", "1"}));
    EXPECT_TRUE(t.constellations.channelInfo[kBlockType].empty());
    EXPECT_EQ(U8(t.constellations.measures[kPointX]), Strings{"9"});
}

TEST_F(CsvBlockSectionTest, LineOfSpacesBeforeTheTitleFailsWithTheClosingLineAlone) {
    // The search meets a null first cell at the line of spaces and gives up before it reaches the
    // title.
    EXPECT_FALSE(Run(ParseCsvConstellation, CsvLines({"x", "   ", "[Constellation]", "Ch", "C1", ""})));
    EXPECT_EQ(Log(), Strings{Line("解析星座图数据异常为空值...")});
}

TEST_F(CsvBlockSectionTest, CmDownstreamLevelNameAndGbkText) {
    ASSERT_TRUE(Run(ParseCsvCmDownstream,
                    ToGbk(CsvLines({"[CM Downstream]", "STD CH,ID", "频道5,3",
                                    "No.,Freq (MHz),level (dbmv),Primary", "1,474.00,5.5,是", ""})),
                    936));
    const CmDownstreamRecord& r = t.cmDownstreams;
    // The file writes the level name in lower case; the stored name has the spelling of the
    // parser's own table.
    EXPECT_EQ(U8(t.cmDownstreamColumns[1]), (Strings{"No.", "Freq (MHz)", "Level (dBmV)", "Primary"}));
    EXPECT_EQ(U8(r.channelInfo[kCmChannelStdCh]), Strings{"频道5"});
    EXPECT_EQ(U8(r.measures[kDownLevel]), Strings{"5.5"});
    EXPECT_EQ(U8(r.measures[kDownPrimary]), Strings{"是"});
    EXPECT_EQ(U8(r.measureRows), (Strings{"0", "1"}));
}

TEST_F(CsvBlockSectionTest, CmUpstreamRowStartingWithIdIsAMeasurementHeader) {
    // "ID" is a channel name too, but measurement names are tried first, so the fourth line opens
    // the measurement rows.
    ASSERT_TRUE(
        Run(ParseCsvCmUpstream, CsvLines({"[CM Upstream]", "STD CH,Freq (MHz)", "U1,30.00",
                                          "ID,Freq (MHz),Level (dBμV),BW (MHz)", "2,30.00,101.5,6.4", ""})));
    const CmUpstreamRecord& r = t.cmUpstreams;
    EXPECT_EQ(U8(r.channelInfo[kCmChannelFreq]), Strings{"30.00"});
    EXPECT_EQ(U8(r.measures[kUpId]), Strings{"2"});
    EXPECT_EQ(U8(r.measures[kUpFreq]), Strings{"30.00"});
    EXPECT_EQ(U8(r.measures[kUpLevel]), Strings{"101.5"});
    EXPECT_EQ(U8(r.measures[kUpBw]), Strings{"6.4"});
}

const std::string kBlockWithoutMeasures =
    CsvLines({"[CM Downstream]", "STD CH,EIA CH", "A,1", "No.,Freq (MHz)", "1,100", "2,108", "STD CH,EIA CH",
              "B,2", "No.,Freq (MHz)", "STD CH,EIA CH", "C,3", "No.,Freq (MHz)", "1,116", ""});

TEST_F(CsvBlockSectionTest, CableModemBlockWithoutMeasurementsIsDropped) {
    ASSERT_TRUE(Run(ParseCsvCmDownstream, kBlockWithoutMeasures));
    const CmDownstreamRecord& r = t.cmDownstreams;
    EXPECT_EQ(U8(r.channelInfo[kCmChannelStdCh]), (Strings{"A", "C"}));
    EXPECT_EQ(U8(r.channelInfo[kCmChannelEiaCh]), (Strings{"1", "3"}));
    // B's channel row was stored as row 1 and counted. Dropping it takes the count from 2 back to
    // 1, so C gets the range 1 to 2.
    EXPECT_EQ(U8(r.channelRows), (Strings{"0", "1", "1", "2"}));
    EXPECT_EQ(U8(r.measureRows), (Strings{"0", "2", "2", "3"}));
    EXPECT_EQ(U8(r.measures[kDownFreq]), (Strings{"100", "108", "116"}));
}

TEST_F(CsvBlockSectionTest, ConstellationRefusesABlockWithoutMeasurements) {
    std::string text = kBlockWithoutMeasures;
    text.replace(text.find("[CM Downstream]"), 15, "[Constellation]");
    // Only the measurement header really changes, since a constellation does not accept "Freq
    // (MHz)" there; the channel header is replaced by the same text.
    for (const char* from : {"STD CH,EIA CH", "No.,Freq (MHz)"}) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, std::string(from).size(), from[0] == 'S' ? "STD CH,EIA CH" : "No.,Point x");
    }
    EXPECT_FALSE(Run(ParseCsvConstellation, text));
    // The refusal comes when C's channel header finds no measurement range for B. A's rows are
    // stored by then, and the checks below show that they are cleared again.
    EXPECT_EQ(Log(), (Strings{Line("解析星座图测量频道标题异常(测量频道信息和测量数据不是成套配对出现)..."),
                              Line("解析星座图数据异常为空值...")}));
    EXPECT_TRUE(t.constellations.channelRows.empty());
    EXPECT_TRUE(t.constellations.measures[kPointX].empty());
    EXPECT_TRUE(t.constellationColumns[0].empty());
}

TEST_F(CsvBlockSectionTest, CableModemEndings) {
    // A last block with a measurement header but no rows after a complete block: the final check fails.
    EXPECT_FALSE(Run(ParseCsvCmUpstream, CsvLines({"[CM Upstream]", "STD CH", "A", "No.,Mode", "1,x",
                                                   "STD CH", "B", "No.,Mode", ""})));
    // Four channel entries, {0, 1, 1, 2}, stand against three measurement entries, {0, 1, 1}. B is
    // not dropped at the end of the section, because A has already left entries in the measurement
    // list.
    EXPECT_EQ(Log(), Strings{Line("解析CM上行数据异常(测量频道信息和测量数据不是成套配对出现)...")});
    EXPECT_TRUE(t.cmUpstreams.channelInfo[kCmChannelStdCh].empty());

    // No block with measurement rows at all: accepted, with empty tables.
    ASSERT_TRUE(Run(ParseCsvCmUpstream,
                    CsvLines({"[CM Upstream]", "STD CH", "A", "No.,Mode", "STD CH", "B", "No.,Mode", ""})));
    // A is dropped when B's header arrives, and B at the end of the section.
    EXPECT_TRUE(t.cmUpstreams.channelRows.empty());
    EXPECT_TRUE(t.cmUpstreams.measureRows.empty());
    EXPECT_TRUE(t.cmUpstreams.channelInfo[kCmChannelStdCh].empty());
    ASSERT_TRUE(Run(ParseCsvCmUpstream, CsvLines({"[CM Upstream]", "STD CH", "A", "No.,Mode", ""})));
    EXPECT_TRUE(t.cmUpstreams.channelInfo[kCmChannelStdCh].empty());
}

// A header or pairing message is followed by the closing line, while the final check writes its
// line alone, as in the second case. A header message gives the names accepted so far, the cell
// that failed, and the number of the header: 2 under the title, 4 for measurements, 6 for a later
// channel header.
TEST_F(CsvBlockSectionTest, PairingFailures) {
    struct Case {
        Parser parser;
        std::string text;
        Strings log;
    } cases[] = {
        {ParseCsvConstellation,
         CsvLines({"[Constellation]", "Ch", "No.,Point x", "1,2", ""}),
         {Line("解析星座图测量标题异常(测量频道信息和测量数据不是成套配对出现)..."),
          Line("解析星座图数据异常为空值...")}},
        {ParseCsvConstellation,
         CsvLines({"[Constellation]", "Ch", "C1", ""}),
         {Line("解析星座图数据异常(测量频道信息和测量数据不是成套配对出现)...")}},
        {ParseCsvEqualizerTaps,
         CsvLines({"[Equalizer Taps]", "STD CH", "C1", "No.,Delay (μs)", "1,0.1", "STD CH,EIA CH,Foo"}),
         {Line("解析均衡器内容目录(STD CH,EIA CH)异常失败(失败位置:Foo)(6)..."),
          Line("解析均衡器数据异常为空值...")}},
        {ParseCsvEqualizerTaps,
         CsvLines({"[Equalizer Taps]", "STD CH,Ch", "C1", ""}),
         {Line("解析均衡器内容目录(STD CH)异常失败(失败位置:Ch)(2)..."),
          Line("解析均衡器数据异常为空值...")}},
        {ParseCsvCmDownstream,
         CsvLines({"[CM Downstream]", "STD CH", "C1", "No.,Pre-BER,Phase", ""}),
         {Line("解析CM下行内容目录(No.,Pre-BER)异常失败(失败位置:Phase)(4)..."),
          Line("解析CM下行数据异常为空值...")}},
        {ParseCsvCmDownstream, CsvLines({"[CM Downstream]"}), {Line("解析CM下行数据异常为空值...")}},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_FALSE(Run(c.parser, c.text)) << c.text;
        EXPECT_EQ(Log(), c.log) << c.text;
    }
    // The first equalizer case had stored "C1" and "0.1" before its later header failed; nothing
    // of them remains.
    EXPECT_TRUE(t.equalizerTaps.channelInfo[kBlockCh].empty());
    EXPECT_TRUE(t.equalizerTaps.measures[kTapDelay].empty());
}

TEST_F(CsvBlockSectionTest, EqualizerTapsWithTheMuOfMicroseconds) {
    const std::string text =
        CsvLines({"[Equalizer Taps]", "STD CH,Freq (MHz)", "D1,474.00",
                  "No.,Delay (μs),Distance (m/ft),Attenuation (dB),Frequency Response (dB),Group Delay (ns)",
                  "1,0.1,30,-20,0.5,10", "2,0.2,60,-25,0.6,12", ""});
    for (int codePage : {65001, 936}) {
        // The second round fills the same tables, and the clearing at the start of the parse keeps
        // the lists at two entries.
        ASSERT_TRUE(Run(ParseCsvEqualizerTaps, codePage == 936 ? ToGbk(text) : text, codePage)) << codePage;
        const EqualizerTapsRecord& r = t.equalizerTaps;
        EXPECT_EQ(U8(t.equalizerColumns[1])[1], "Delay (μs)");
        EXPECT_EQ(U8(r.measures[kTapDelay]), (Strings{"0.1", "0.2"}));
        EXPECT_EQ(U8(r.measures[kTapGroupDelay]), (Strings{"10", "12"}));
        // The header does not name "Freq (MHz)", so its column gets nothing, not even empty texts.
        EXPECT_TRUE(r.measures[kTapFreq].empty());
        EXPECT_EQ(U8(r.channelRows), (Strings{"0", "1"}));
        EXPECT_EQ(U8(r.measureRows), (Strings{"0", "2"}));
    }
}

TEST_F(CsvBlockSectionTest, RepeatedNamesInABlockHeaderAreRead) {
    ASSERT_TRUE(Run(ParseCsvConstellation,
                    CsvLines({"[Constellation]", "Ch,Ch", "C1,C2", "No.,Point x", "1,5", ""})));
    // Both header cells lead to the same column, so the one channel row adds two texts to it, in
    // file order.
    EXPECT_EQ(U8(t.constellations.channelInfo[kBlockCh]), (Strings{"C1", "C2"}));
}

}  // namespace
