// A whole upload that lists every section, read as the receive handler reads it: header, the
// contents list, then each listed section from the row where the contents list ended.
#include <gtest/gtest.h>

#include "history/csv_test_fixture.h"
#include "history/history.h"

namespace {

using history_test::CsvLines;
using history_test::CsvParseTest;
using history_test::Strings;
using history_test::ToGbk;
using history_test::U8;

std::string Upload(const std::string& version) {
    return CsvLines({
        "<Version>," + version,
        "Serial Num,KT3100000001",
        "Operator Name,王工",
        "Date,2024-03-05",
        "Time,09:05:00",
        "Project,12",
        "Sync,No",
        "Level Unit,dBmV",
        "",
        "[Content]",
        "Channel Scan",
        "Channel Scan Result",
        "Analog Channel Test",
        "Digital Channel Test",
        "Tilt",
        "Spectrum Setting",
        "Spectrum",
        "Limit",
        "Constellation",
        "CM Information",
        "CM Downstream",
        "CM Upstream",
        "CM Configure File",
        "Equalizer Taps",
        "Gis Information",
        "",
        // The sections in an order of their own, not the order of the list.
        "[Spectrum]",
        "No.,Freq (MHz),Level (dBmV),QLTY",
        "1,5.000,10.5,合格",
        "2,6.500,11.0,合格",
        "",
        "[Channel Scan]",
        "No.,Ch,Level/Power (dBmV),MER (dB)",
        "1,频道1,10.5,38",
        "",
        "[Channel Scan Result]",
        "Item,Result,QLTY",
        "Level,Pass,合格",
        "",
        "[Analog Channel Test]",
        "No.,Ch,DP (°),DG (%)",
        "1,A1,2.5,3.1",
        "",
        "[Digital Channel Test]",
        "No.,SAVE CONS,Ch,Power (dBmV),Lock Status",
        "1,否,D1,5.5,锁定",
        "",
        "[Tilt]",
        "No.,Ch,TILT (dB)",
        "1,T1,1.5",
        "",
        "[Spectrum Setting]",
        "No.,Item,Value",
        "1,<Span>,100 MHz",
        "",
        "[Constellation]",
        "Ch,Mode",
        "C1,256QAM",
        "No.,Point x,Point y",
        "1,0.5,-0.5",
        "",
        "[CM Information]",
        "No.,STD CH,CM MAC",
        "1,S1,00:11:22:33:44:55",
        "",
        "[CM Downstream]",
        "STD CH,ID",
        "S1,1",
        "No.,Level (dBmV)",
        "1,5.5",
        "",
        "[CM Upstream]",
        "STD CH,ID",
        "S1,1",
        "ID,BW (MHz)",
        "2,6.4",
        "",
        "[CM Configure File]",
        "STD CH,EIA CH,Freq (MHz),ID",
        "S1,1,474.00,1",
        "配置行",
        "",
        "[Equalizer Taps]",
        "STD CH,Freq (MHz)",
        "S1,474.00",
        "No.,Delay (μs)",
        "1,0.1",
        "",
        "[Gis Information]",
        "SMID,CODE,ADDRESS",
        "7,A01,东路",
        "",
    });
}

class CsvUploadTest : public CsvParseTest {};

TEST_F(CsvUploadTest, EverySectionOfAGbkAndOfAUtf8Upload) {
    for (const bool gbk : {true, false}) {
        SCOPED_TRACE(gbk ? "GBK" : "UTF-8");
        const std::string utf8 = Upload(gbk ? "V1.0.1.9" : "V1.0.2.0");
        ASSERT_TRUE(table_.Parse(gbk ? ToGbk(utf8) : utf8));
        const int s = kConnection;
        ASSERT_TRUE(ParseCsvHistoryHeader(s, table_));
        EXPECT_EQ(g_csvCodePages[s], gbk ? 936 : 65001);
        EXPECT_EQ(g_csvLevelUnits[s], kLevelDbmv);
        EXPECT_EQ(U8(g_csvHeaders[s][kHeaderOperatorName]), "王工");
        ASSERT_TRUE(ParseCsvContentSection(s, table_, g_csvRowCursors[s]));
        for (std::size_t i = 0; i < kCsvSectionCount; ++i) EXPECT_EQ(g_csvContentFlags[s][i], 1) << i;
        const int start = g_csvRowCursors[s];
        EXPECT_EQ(start, 27);

        ASSERT_TRUE(ParseCsvChannelScan(s, table_, start));
        EXPECT_EQ(U8(g_channelScans[s][kScanCh]), Strings{"频道1"});
        ASSERT_TRUE(ParseCsvChannelScanResult(s, table_, start));
        EXPECT_EQ(U8(g_channelScanResults[s][4]), Strings{"合格"});
        ASSERT_TRUE(ParseCsvAnalogChannelTest(s, table_, start));
        EXPECT_EQ(U8(g_analogTestDgDps[s][0]), Strings{"2.5"});
        ASSERT_TRUE(ParseCsvDigitalChannelTest(s, table_, start));
        EXPECT_EQ(U8(g_digitalTestQualities[s][kQualityLockStatus]), Strings{"锁定"});
        ASSERT_TRUE(ParseCsvTilt(s, table_, start));
        EXPECT_EQ(U8(g_tilts[s][kTiltTilt]), Strings{"1.5"});
        ASSERT_TRUE(ParseCsvSpectrumSetting(s, table_, start));
        EXPECT_EQ(U8(g_spectrumSettings[s][kSettingSpan]), Strings{"100 MHz"});
        ASSERT_TRUE(ParseCsvSpectrum(s, table_, start));
        EXPECT_EQ(U8(g_spectrumPoints[s][1]), (Strings{"10.5", "11.0"}));
        ASSERT_TRUE(ParseCsvConstellation(s, table_, start));
        EXPECT_EQ(U8(g_constellations[s].measures[kPointY]), Strings{"-0.5"});
        ASSERT_TRUE(ParseCsvCmInformation(s, table_, start));
        EXPECT_EQ(U8(g_cmInfos[s][kCmInfoMac]), Strings{"00:11:22:33:44:55"});
        ASSERT_TRUE(ParseCsvCmDownstream(s, table_, start));
        EXPECT_EQ(U8(g_cmDownstreams[s].measures[kDownLevel]), Strings{"5.5"});
        ASSERT_TRUE(ParseCsvCmUpstream(s, table_, start));
        EXPECT_EQ(U8(g_cmUpstreams[s].measures[kUpBw]), Strings{"6.4"});
        ASSERT_TRUE(ParseCsvCmConfigureFile(s, table_, start));
        EXPECT_EQ(U8(g_cmConfigFiles[s][4]), Strings{"配置行<br />"});
        ASSERT_TRUE(ParseCsvEqualizerTaps(s, table_, start));
        EXPECT_EQ(U8(g_equalizerTaps[s].measures[kTapDelay]), Strings{"0.1"});
        ASSERT_TRUE(ParseCsvGisInformation(s, table_, start));
        EXPECT_EQ(U8(g_gisInfos[s][2]), Strings{"东路"});
    }
}

TEST_F(CsvUploadTest, AnUploadSynchronisedBeforeIsRefused) {
    std::string text = Upload("V1.0.2.0");
    text.replace(text.find("Sync,No"), 7, "Sync,YES");
    ASSERT_TRUE(table_.Parse(ToGbk(text)));
    EXPECT_FALSE(ParseCsvHistoryHeader(kConnection, table_));
    EXPECT_EQ(U8(g_csvHeaders[kConnection][kHeaderSerialNum]), "");
}

TEST_F(CsvUploadTest, UploadWhoseLastLineHasNoLineEnd) {
    std::string text = CsvLines({"Version,V1.0.2.0", "", "[Content]", "Gis Information", "",
                                 "[Gis Information]", "SMID,CODE,ADDRESS", "7,A01,x"});
    text += "8,A02,y";  // the instrument's last line without CR LF is not part of the upload
    ASSERT_TRUE(table_.Parse(text));
    ASSERT_TRUE(ParseCsvHistoryHeader(kConnection, table_));
    ASSERT_TRUE(ParseCsvContentSection(kConnection, table_, g_csvRowCursors[kConnection]));
    ASSERT_TRUE(ParseCsvGisInformation(kConnection, table_, g_csvRowCursors[kConnection]));
    EXPECT_EQ(U8(g_gisInfos[kConnection][0]), Strings{"7"});
}

}  // namespace
