// The account of a failed CSV step: an upload parsed by the history parsers into a connection's
// tables, then each step's dump read back from the log.
#include "dataservice/csv_upload_dumps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/request_codes_and_replies.h"
#include "csv_upload_sample.h"
#include "dataservice/channel_id_map.h"
#include "log_capture.h"
#include "platform/codepage.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace {

// The one connection slot these tests use; SetUp fills it and TearDown resets it.
constexpr int kConnection = 17;

using Lines = std::vector<std::string>;

class CsvUploadDumps : public ::testing::Test {
protected:
    // Parses the shared sample into the connection's own tables, since DumpCsvUploadStep takes a
    // connection number and not a table. If the parse fails, the assertion ends SetUp and the test
    // body does not run.
    void SetUp() override {
        Kt310Connection& c = g_kt310Connections.At(kConnection);
        // Must come before the parse, because a reset afterwards would drop the parsed tables.
        c.Reset(kConnection);
        t = &c.csvHistory;
        ASSERT_TRUE(testing_support::ParseCsvSample(testing_support::CsvSample(), *t));
        ClearChannelIdMap(kConnection);
        // Z9 and T2 are not in the project: their rows show id 0.
        const std::pair<std::uint32_t, std::u16string> map[] = {{5, u"Z1"}, {6, u"A1"}, {7, u"D1"},
                                                                {8, u"T1"}, {9, u"c1"}, {10, u"S1"}};
        // The map holds "c1" while the constellation line expects "C1(9)", so the lookup has to
        // ignore case.
        for (const auto& [id, name] : map) AddChannelIdMapping(kConnection, id, name);
        std::filesystem::remove(dir.File("ZolServerLOG.txt"));
    }
    // The connection tables and the id map are global, so anything left here would reach later
    // tests that use this slot.
    void TearDown() override {
        ClearChannelIdMap(kConnection);
        g_kt310Connections.At(kConnection).Reset(kConnection);
    }

    // Removes the log first, so the returned lines belong to this step alone and can be compared
    // as a whole list.
    Lines Dump(int code, const char* tag = "T") {
        std::filesystem::remove(dir.File("ZolServerLOG.txt"));
        DumpCsvUploadStep(kConnection, code, tag);
        return testing_support::ReadLogMessages(dir.path());
    }

    // Must be declared before programDirectory, whose initializer uses its path; members are built
    // in this order and destroyed in reverse.
    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory{dir.path()};
    // Points into the connection's tables, so a test that edits a cell through it changes what the
    // next Dump reads.
    CsvHistoryTables* t = nullptr;
};

struct StepDump {
    int code;
    Lines lines;
};

TEST_F(CsvUploadDumps, EachStepShowsTheValuesItWasToStore) {
    const std::string a = "ZolServer(T) 异常数据分析";
    const std::string s = "解析出来并保存到数据库中的";
    const StepDump cases[] = {
        {TYPE_HISTORYCSV_HEAD,
         {a + ":" + s + "CSV头文件数据为(V1.0.2.0,KT3100,KT3100000001,2024/01/02,华测,No,dBμV,On)..."}},
        {TYPE_HISTORYCSV_CHANNELSCAN,
         {a + "(0):" + s + "模拟频道扫描数据为(Z1(5),70.5,60.1)...",
          a + "(1):" + s + "模拟频道扫描数据为(Z9(0),71.0,)..."}},
        {TYPE_HISTORYCSV_CHANNELSCANRESULT, {a + "(0):解析出来的频道扫描结果数据为(Level,Pass,,合格)..."}},
        {TYPE_HISTORYCSV_ANALOGCHANNELTEST, {a + "(0):" + s + "模拟频道测量数据为(A1(6),65.0,2.5,3.1,合格)"}},
        {TYPE_HISTORYCSV_DIGITALCHANNELTEST, {a + "(0):" + s + "数字频道测量数据为(D1(7),55.5,锁定,38.2)"}},
        {TYPE_HISTORYCSV_TILT,
         {a + "(0):" + s + "斜率内容数据为(T1(8),60.0,)...",
          a + "(1):" + s + "斜率内容数据为(T2(0),62.0,)..."}},
        // The tilt result has a tag of its own; without a QLTY column it shows two values.
        {TYPE_HISTORYCSV_TILTRESULT,
         {"ZolServer(KT310CSV斜率) 异常数据分析:" + s + "斜率结果数据为(T2,1.5)..."}},
        {TYPE_HISTORYCSV_SPECPARAMDOT,
         {a + "(0):" + s + "频谱设置数据为(80,10)...", a + "(0):" + s + "频谱内容数据为(10.5)...",
          a + "(1):" + s + "频谱内容数据全为空值..."}},
        {TYPE_HISTORYCSV_CONSTELLATION,
         {a + "(0):" + s + "星座图频道信息为(C1(9))...", a + "(0):" + s + "星座图数据为(0.5,-0.5)...",
          a + "(1):" + s + "星座图数据全为空值..."}},
        {TYPE_HISTORYCSV_CMINFORMATION,
         {a + "(0):" + s + "CM信息数据为(S1(10),Online,,,,00:11:22:33:44:55,,,,,,)..."}},
        {TYPE_HISTORYCSV_CMDOWNSTREAM,
         {a + "(0):" + s + "CM下行频道信息为(S1(10))...",
          a + "(0):" + s + "CM下行数据为(474.00,,,55.5,38,,,)..."}},
        {TYPE_HISTORYCSV_CMUPSTREAM,
         {a + "(0):" + s + "CM上行频道信息为(S1(10))...", a + "(0):" + s + "CM上行数据为(2,30.00,,,6.4)..."}},
        {TYPE_HISTORYCSV_CMCONFIGUREFILE, {a + "(0):" + s + "CM配置文件数据为(S1(10),配置行<br />)..."}},
        {TYPE_HISTORYCSV_EQU,
         {a + "(0):" + s + "均衡器频道信息为(S1(10))...", a + "(0):" + s + "均衡器数据为(0.1,,-30)..."}},
        {TYPE_HISTORYCSV_FRGD,
         {a + "(0):" + s + "均衡器频道信息为(S1(10))...", a + "(0):" + s + "均衡器数据为(474.5,,12)..."}},
    };
    // Compares complete line lists, so a surplus or missing line fails as well; the streamed code
    // tells which step it was.
    for (const StepDump& c : cases) EXPECT_EQ(Dump(c.code), c.lines) << c.code;
}

TEST_F(CsvUploadDumps, TheSummaryAndStatusStepsShowTheUploadsIds) {
    Kt310Connection& c = g_kt310Connections.At(kConnection);
    c.projectIds = "12";
    // The expected text shows work order 34, so only the leading digits of this value may reach
    // the line.
    c.workOrderIds = "34x";
    std::snprintf(c.sessions.serialNumber, sizeof c.sessions.serialNumber, "KT3100000001");
    t->uploadHistoryIds = 77;
    EXPECT_EQ(
        Dump(TYPE_HISTORYCSV_TOTAL),
        Lines{"ZolServer(T) 异常数据分析:解析出来的综合数据为(2024-03-05,09:05:00,12,KT3100000001,77)..."});
    EXPECT_EQ(
        Dump(TYPE_HISTORYCSV_STATUS),
        (Lines{"ZolServer(T) 操作数据库(TYPE_HISTORYCSV_STATUS)异常失败(数据库操作异常或者工单(工单ID:34)"
               "在数据库表中不存在),请检查确认后重新操作...",
               "ZolServer(T) 更新数据库中CSV历史记录接收状态失败..."}));
    // A code without a case of its own must leave the log empty.
    EXPECT_TRUE(Dump(TYPE_HISTORYCSV_DELETE).empty());
}

TEST_F(CsvUploadDumps, EmptyRowsAndAnEmptyHeadHaveTheirLines) {
    t->csvHeaders.Clear();
    EXPECT_EQ(Dump(TYPE_HISTORYCSV_HEAD),
              Lines{"ZolServer(T) 异常数据分析:解析出来并保存到数据库中的CSV头文件数据全为空值..."});
    // Blanks the cells of row 1 but keeps them in their columns, so the row still counts and must
    // produce the all-empty line. Columns that the sample never filled are skipped, since they
    // have no cell 1.
    for (TextList& column : t->channelScans.columns) {
        if (!column.empty()) column[1].clear();
    }
    EXPECT_EQ(Dump(TYPE_HISTORYCSV_CHANNELSCAN).at(1),
              "ZolServer(T) 异常数据分析(1):解析出来并保存到数据库中的模拟频道扫描数据全为空值...");
    // A scale without a reference level shows an empty reference level.
    t->spectrumSettings[kSettingReferenceLevel].clear();
    // Settings lines come before the point lines, so the first line is the scale row. The blank
    // before the comma keeps the scale in second position.
    EXPECT_EQ(Dump(TYPE_HISTORYCSV_SPECPARAMDOT).at(0),
              "ZolServer(T) 异常数据分析(0):解析出来并保存到数据库中的频谱设置数据为(,10)...");
}

TEST_F(CsvUploadDumps, ABlockOutsideItsColumnsIsNamedAndTheNextPartDumped) {
    // The end row 5 lies past the single channel row, so one message replaces the channel lines,
    // and both data rows must still follow.
    t->constellations.channelRows = {u"0", u"5"};
    EXPECT_EQ(
        Dump(TYPE_HISTORYCSV_CONSTELLATION),
        (Lines{
            "ZolServer(T) 异常数据(星座图频道信息)在程序内存中保存的地址位置错误，请检查程序代码是否正确...",
            "ZolServer(T) 异常数据分析(0):解析出来并保存到数据库中的星座图数据为(0.5,-0.5)...",
            "ZolServer(T) 异常数据分析(1):解析出来并保存到数据库中的星座图数据全为空值..."}));
    // Start row 1 exists, but end row 9 does not, so the check must reject the whole range and not
    // print row 1 first. The channel bounds are still wrong from above, hence the look at the last
    // line only.
    t->constellations.measureRows = {u"1", u"9"};
    EXPECT_EQ(Dump(TYPE_HISTORYCSV_CONSTELLATION).back(),
              "ZolServer(T) 异常数据(星座图数据)在程序内存中保存的地址位置错误，请检查程序代码是否正确...");
}

TEST_F(CsvUploadDumps, LongValuesAndLinesAreCut) {
    // A value is cut to 255 bytes in GBK (two bytes a character here) in a fixed-place line.
    t->channelScans[kScanLevelPower][0] = std::u16string(200, u'电');
    // 127 characters take 254 bytes; a 128th would make 256 and pass the limit, so the cut falls
    // on a whole character.
    const Lines scan = Dump(TYPE_HISTORYCSV_CHANNELSCAN);
    EXPECT_EQ(
        scan.at(0), "ZolServer(T) 异常数据分析(0):解析出来并保存到数据库中的模拟频道扫描数据为(Z1(5)," + [] {
            std::string s;
            for (int i = 0; i < 127; ++i) s += "电";
            return s;
        }() + ",60.1)...");
    // A digital line is built whole, its values uncut, and the log cuts the line at its limit.
    t->digitalTestQualities[kQualityLockStatus][0] = std::u16string(2000, u'x');
    const Lines digital = Dump(TYPE_HISTORYCSV_DIGITALCHANNELTEST);
    ASSERT_EQ(digital.size(), 1u);
    const std::string head =
        "ZolServer(T) 异常数据分析(0):解析出来并保存到数据库中的数字频道测量数据为(D1(7),55.5,";
    // The start of the line must survive unchanged, which shows that the cut takes the end of the
    // line.
    ASSERT_EQ(digital[0].substr(0, head.size()), head);
    std::string gbk;
    ASSERT_TRUE(platform::Utf8ToGbk(digital[0], gbk));
    // The limit counts GBK bytes, while the log is read back as UTF-8, so the line is converted
    // before it is measured. The tail is one-byte characters, so the limit is met exactly.
    EXPECT_EQ(gbk.size(), 1000u);
}

}  // namespace
