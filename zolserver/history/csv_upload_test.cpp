// A whole upload that lists every section, read as the receive handler reads it: header, the
// contents list, then each listed section from the row where the contents list ended.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>

#include "csv_test_fixture.h"
#include "history/history.h"

namespace {

using history_test::CsvLines;
using history_test::CsvParseTest;
using history_test::Strings;
using history_test::ToGbk;
using history_test::U8;
using history_test::WholeUpload;

// Three of the four tests parse into this one object, so values can outlast a test; the clearing
// test builds its own tables instead.
CsvHistoryTables& t = history_test::connectionTables;

// Gives these tests their own suite name while keeping the set-up, table_ and log directory of
// CsvParseTest.
class CsvUploadTest : public CsvParseTest {};

TEST_F(CsvUploadTest, EverySectionOfAGbkAndOfAUtf8Upload) {
    // Both passes fill the same tables. The second therefore also checks replacement: a parser
    // that appended to what the GBK pass left would give two strings where one is expected.
    for (const bool gbk : {true, false}) {
        SCOPED_TRACE(gbk ? "GBK" : "UTF-8");
        const std::string utf8 = WholeUpload(gbk ? "V1.0.1.9" : "V1.0.2.0");
        ASSERT_TRUE(table_.Parse(gbk ? ToGbk(utf8) : utf8));
        ASSERT_TRUE(ParseCsvHistoryHeader(t, table_));
        EXPECT_EQ(t.csvCodePages, gbk ? 936 : 65001);
        EXPECT_EQ(t.csvLevelUnits, kLevelDbmv);
        EXPECT_EQ(U8(t.csvHeaders[kHeaderOperatorName]), "王工");
        // The row cursor left by the header parser goes in as the start of the contents list;
        // after the call the same member holds the row where that list ended.
        ASSERT_TRUE(ParseCsvContentSection(t, table_, t.csvRowCursors));
        for (std::size_t i = 0; i < kCsvSectionCount; ++i) EXPECT_EQ(t.csvContentFlags[i].load(), 1) << i;
        // Copied once, so that each section parser below gets the same start row and none depends
        // on where the one before it stopped.
        const int start = t.csvRowCursors;
        EXPECT_EQ(start, 27);

        ASSERT_TRUE(ParseCsvChannelScan(t, table_, start));
        EXPECT_EQ(U8(t.channelScans[kScanCh]), Strings{"频道1"});
        ASSERT_TRUE(ParseCsvChannelScanResult(t, table_, start));
        EXPECT_EQ(U8(t.channelScanResults[4]), Strings{"合格"});
        ASSERT_TRUE(ParseCsvAnalogChannelTest(t, table_, start));
        EXPECT_EQ(U8(t.analogTestDgDps[0]), Strings{"2.5"});
        ASSERT_TRUE(ParseCsvDigitalChannelTest(t, table_, start));
        EXPECT_EQ(U8(t.digitalTestQualities[kQualityLockStatus]), Strings{"锁定"});
        ASSERT_TRUE(ParseCsvTilt(t, table_, start));
        EXPECT_EQ(U8(t.tilts[kTiltTilt]), Strings{"1.5"});
        ASSERT_TRUE(ParseCsvSpectrumSetting(t, table_, start));
        EXPECT_EQ(U8(t.spectrumSettings[kSettingSpan]), Strings{"100 MHz"});
        ASSERT_TRUE(ParseCsvSpectrum(t, table_, start));
        // The spectrum sample has two points, so this also checks that their order is kept.
        EXPECT_EQ(U8(t.spectrumPoints[1]), (Strings{"10.5", "11.0"}));
        ASSERT_TRUE(ParseCsvConstellation(t, table_, start));
        EXPECT_EQ(U8(t.constellations.measures[kPointY]), Strings{"-0.5"});
        ASSERT_TRUE(ParseCsvCmInformation(t, table_, start));
        EXPECT_EQ(U8(t.cmInfos[kCmInfoMac]), Strings{"00:11:22:33:44:55"});
        ASSERT_TRUE(ParseCsvCmDownstream(t, table_, start));
        EXPECT_EQ(U8(t.cmDownstreams.measures[kDownLevel]), Strings{"5.5"});
        ASSERT_TRUE(ParseCsvCmUpstream(t, table_, start));
        EXPECT_EQ(U8(t.cmUpstreams.measures[kUpBw]), Strings{"6.4"});
        ASSERT_TRUE(ParseCsvCmConfigureFile(t, table_, start));
        EXPECT_EQ(U8(t.cmConfigFiles[4]), Strings{"配置行<br />"});
        ASSERT_TRUE(ParseCsvEqualizerTaps(t, table_, start));
        EXPECT_EQ(U8(t.equalizerTaps.measures[kTapDelay]), Strings{"0.1"});
        ASSERT_TRUE(ParseCsvGisInformation(t, table_, start));
        EXPECT_EQ(U8(t.gisInfos[2]), Strings{"东路"});
    }
}

// Each section's clear undoes exactly what its parser wrote: a whole upload with one section
// cleared afterwards leaves the tables as the same upload without that section.
TEST_F(CsvUploadTest, ClearingASectionUndoesExactlyItsParser) {
    using Parser = bool (*)(CsvHistoryTables&, const CsvTextTable&, int);
    // Pairs each parser with its clear function. The position in this list is the number shown in
    // failure messages and the value that `parsed` takes as `skipped`, so a new section needs one
    // entry holding both functions.
    const struct {
        Parser parse;
        void (*clear)(CsvHistoryTables&);
    } sections[] = {
        {ParseCsvChannelScan, ClearCsvChannelScan},
        {ParseCsvChannelScanResult, ClearCsvChannelScanResult},
        {ParseCsvAnalogChannelTest, ClearCsvAnalogChannelTest},
        {ParseCsvDigitalChannelTest, ClearCsvDigitalChannelTest},
        {ParseCsvTilt, ClearCsvTilt},
        {ParseCsvSpectrumSetting, ClearCsvSpectrumSetting},
        {ParseCsvSpectrum, ClearCsvSpectrum},
        {ParseCsvConstellation, ClearCsvConstellation},
        {ParseCsvCmInformation, ClearCsvCmInformation},
        {ParseCsvCmDownstream, ClearCsvCmDownstream},
        {ParseCsvCmUpstream, ClearCsvCmUpstream},
        {ParseCsvCmConfigureFile, ClearCsvCmConfigureFile},
        {ParseCsvEqualizerTaps, ClearCsvEqualizerTaps},
        {ParseCsvGisInformation, ClearCsvGisInformation},
    };
    ASSERT_TRUE(table_.Parse(WholeUpload("V1.0.2.0")));
    // The upload with every section but `skipped` (none: -1).
    auto parsed = [&](int skipped) {
        // Fresh tables for each call, so that nothing from an earlier combination can hide a
        // difference.
        auto tables = std::make_unique<CsvHistoryTables>();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // lambda returns the tables.
        EXPECT_TRUE(ParseCsvHistoryHeader(*tables, table_));
        EXPECT_TRUE(ParseCsvContentSection(*tables, table_, tables->csvRowCursors));
        for (int i = 0; i < static_cast<int>(std::size(sections)); ++i) {
            if (i == skipped) continue;
            EXPECT_TRUE(sections[i].parse(*tables, table_, tables->csvRowCursors)) << i;
        }
        return tables;
    };
    const auto whole = parsed(-1);
    for (int i = 0; i < static_cast<int>(std::size(sections)); ++i) {
        auto cleared = parsed(-1);
        // Two separate parses of one upload must compare equal first; otherwise the comparisons
        // below would prove nothing about the clear.
        ASSERT_TRUE(*cleared == *whole);
        sections[i].clear(*cleared);
        // Catches a clear that does nothing, and a sample that has no data for the section, for
        // which the next check would pass without testing anything.
        EXPECT_FALSE(*cleared == *whole) << "section " << i << " wrote nothing";
        // Fails both when the clear leaves something of its section behind and when it wipes
        // something that another section wrote.
        EXPECT_TRUE(*cleared == *parsed(i)) << "section " << i;
    }
}

TEST_F(CsvUploadTest, AnUploadSynchronisedBeforeIsRefused) {
    std::string text = WholeUpload("V1.0.2.0");
    // Relies on the sample containing "Sync,No": if find failed, replace would throw for a
    // position past the end. The 7 is the length of that text.
    text.replace(text.find("Sync,No"), 7, "Sync,YES");
    ASSERT_TRUE(table_.Parse(ToGbk(text)));
    EXPECT_FALSE(ParseCsvHistoryHeader(t, table_));
    // A refused header must also leave no serial number in the tables.
    EXPECT_EQ(U8(t.csvHeaders[kHeaderSerialNum]), "");
}

TEST_F(CsvUploadTest, UploadWhoseLastLineHasNoLineEnd) {
    std::string text = CsvLines({"Version,V1.0.2.0", "", "[Content]", "Gis Information", "",
                                 "[Gis Information]", "SMID,CODE,ADDRESS", "7,A01,x"});
    text += "8,A02,y";  // the instrument's last line without CR LF is not part of the upload
    ASSERT_TRUE(table_.Parse(text));
    ASSERT_TRUE(ParseCsvHistoryHeader(t, table_));
    ASSERT_TRUE(ParseCsvContentSection(t, table_, t.csvRowCursors));
    ASSERT_TRUE(ParseCsvGisInformation(t, table_, t.csvRowCursors));
    // One value is expected: the row starting with 8 has no CR, so Parse never made it a row, and
    // the section ends after the row starting with 7.
    EXPECT_EQ(U8(t.gisInfos[0]), Strings{"7"});
}

}  // namespace
