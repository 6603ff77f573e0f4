// The storage of GIS CSV history uploads against copies of the zol tables in the test MariaDB:
// the head row with its GIS node read back, long values, the removal of a failed upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "answer_losing_proxy.h"
#include "connections/connection_tables.h"
#include "core/request_codes_and_replies.h"
#include "dataservice/device_request_service.h"
#include "dataservice/kept_upload_removals.h"
#include "kept_removals_forgotten.h"
#include "kt310_record_db_suite.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "test_mariadb.h"
#include "upload_db_fixture.h"

namespace {

using testing_support::UploadDb;

// The connection slot all tests share: the suite, the Section helper and each request must name
// the same one, because a request takes its input from that slot's tables.
constexpr int kConn = 13;

// Turns the UTF-8 literals of this file into the UTF-16 text that the connection tables hold.
std::u16string U16(const std::string& utf8) {
    std::u16string out;
    platform::Utf8ToUtf16(utf8, out);
    return out;
}

// Seconds since the epoch. TestClock is a plain function without captures, so the time it returns
// has to live in a global; it takes effect only while a test has installed it in the environment.
std::int64_t g_clock = 0;
std::int64_t TestClock() { return g_clock; }

// Formats in the time zone of the machine that runs the test, so an expectation built with it
// holds in any zone. The result has 19 characters and fits the 32 bytes with its terminator.
std::string LocalText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Every test begins with a complete, valid head in the connection tables and then spoils or
// replaces just the fields it is about, so a refusal or a changed column can be traced to that one
// change.
class GisHistoryStorage : public testing_support::Kt310RecordDbSuite<UploadDb, kConn> {
protected:
    void SetUp() override {
        // A failed ASSERT in the base only returns from the base's SetUp; the macro passes the
        // stop on, so that nothing below runs on a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(Kt310RecordDbSuite::SetUp());
        // The serial number here and the user id below must both be non-empty, or the head request
        // is refused before it stores a row.
        StoreSessionText(C().sessions.serialNumber, "KT310-77");
        // Comes back as dev_id, the last column that Head() selects.
        C().sessions.deviceId = 905;
        C().csvHistory.userIds = u"op9";
        Gis("12345", "N-7", "江边路3号");
        CsvHeaderRecord& h = C().csvHistory.csvHeaders;
        // Date and time are deliberately unpadded: "2023/5/7" and "8:5:3" have to be joined and
        // stored as "2023-05-07 08:05:03".
        const std::pair<CsvHeaderField, const char*> values[] = {
            {kHeaderVersion, "V2"},         {kHeaderMachineType, "KT310"},
            {kHeaderSerialNum, "SN9"},      {kHeaderCalibrationTime, "2023-01-02"},
            {kHeaderOperatorName, "张三"},  {kHeaderOperatorId, "op9"},
            {kHeaderCompany, "Co"},         {kHeaderDate, "2023/5/7"},
            {kHeaderTime, "8:5:3"},         {kHeaderLatitude, "31.2"},
            {kHeaderLongitude, "121.47"},   {kHeaderLimit, "L1"},
            {kHeaderLimitFile, "l.lmt"},    {kHeaderPlan, "P"},
            {kHeaderProject, "Pr"},         {kHeaderLevelUnit, "dBmV"},
            {kHeaderTpCompensation, "1.5"}, {kHeaderSync, "1"}};
        for (const auto& [field, text] : values) h[field] = U16(text);
    }

    // Makes this the only node of the upload. SetUp has already stored one, so without the Clear a
    // test's own node would be appended second and the first would remain in front. The columns
    // are smid, code and address, in that order.
    static void Gis(const std::string& smid, const std::string& code, const std::string& address) {
        StringColumns3Record& g = C().csvHistory.gisInfos;
        g.Clear();
        g[0].push_back(U16(smid));
        g[1].push_back(U16(code));
        g[2].push_back(U16(address));
    }
    // Gives one text per stored row with the columns joined by tabs, and an empty list when there
    // is no row. `limit` needs its backquotes because it is a reserved word in SQL.
    std::vector<std::string> Head() const {
        return db.Zol(
            "SELECT smid,code,address,version,machinetype,serialnum,calibrationtime,operatorname,operatorid,"
            "company,test_datetime,latitude,longitude,`limit`,limitfile,plan,project,levelunit,"
            "tpcompensation,dev_id FROM gishistory");
    }
};

TEST_F(GisHistoryStorage, TheHeadRowHoldsTheNodeAndTheFileHead) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kDone);
    EXPECT_EQ(Head(), std::vector<std::string>{
                          "12345\tN-7\t江边路3号\tV2\tKT310\tSN9\t2023-01-02\t张三\top9\tCo\t"
                          "2023-05-07 08:05:03\t31.2\t121.47\tL1\tl.lmt\tP\tPr\tdBmV\t1.5\t905"});
    // The request must leave the id the database gave the row in the connection, since the channel
    // rows and the removal refer to the upload by it.
    EXPECT_EQ(db.Zol("SELECT id FROM gishistory"),
              std::vector<std::string>{std::to_string(C().csvHistory.uploadHistoryIds)});
}

// Text after the leading number is dropped and text without one counts as 0: "12AB" gives 12,
// "A12" and the empty text give 0. The latitude keeps four decimals, rounded, so -1.23456 is read
// back as -1.2346.
TEST_F(GisHistoryStorage, NumbersAreReadFromTheirLeadingDigits) {
    const struct {
        const char* smid;
        const char* latitude;
        const char* smidStored;
        const char* latitudeStored;
    } cases[] = {{"12AB", "31.2", "12", "31.2"},
                 {"A12", "", "0", "0"},
                 {"", "x1", "0", "0"},
                 {"-5", "-1.23456", "-5", "-1.2346"}};
    for (const auto& c : cases) {
        // Each case needs an empty table, because the query below has no condition and must see
        // exactly one row.
        ASSERT_TRUE(db.RunZol("DELETE FROM gishistory"));
        Gis(c.smid, "", "");
        C().csvHistory.csvHeaders[kHeaderLatitude] = U16(c.latitude);
        ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kDone) << c.smid;
        EXPECT_EQ(db.Zol("SELECT smid,latitude FROM gishistory"),
                  std::vector<std::string>{std::string(c.smidStored) + "\t" + c.latitudeStored})
            << c.smid;
    }
}

TEST_F(GisHistoryStorage, AHeadTimeThatIsNoDateTimeIsTheCurrentLocalTime) {
    g_clock = 1710000000;
    // Puts the fixed clock in place for the length of this test; the expected text is computed
    // from the same g_clock, so no real time passes between the two.
    platform::ScopedEnvironment clock([](platform::Environment& e) { e.wallClock = TestClock; });
    // Only the date is spoiled; the time stays "8:5:3" from SetUp. The result is nevertheless the
    // whole current time, so a valid half is not kept when the other half is unusable.
    for (const char* date : {"", "2023/13/7x", "yesterday"}) {
        ASSERT_TRUE(db.RunZol("DELETE FROM gishistory"));
        C().csvHistory.csvHeaders[kHeaderDate] = U16(date);
        ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kDone);
        EXPECT_EQ(db.Zol("SELECT test_datetime FROM gishistory"),
                  std::vector<std::string>{LocalText(g_clock)})
            << date;
    }
}

TEST_F(GisHistoryStorage, LongValuesAreCutToTheirColumnAndTheRowIsStored) {
    // Every text at its longest, each made of characters that escaping doubles.
    const std::string longText(300, '\'');
    CsvHeaderRecord& h = C().csvHistory.csvHeaders;
    for (CsvHeaderField f : {kHeaderVersion, kHeaderMachineType, kHeaderSerialNum, kHeaderCalibrationTime,
                             kHeaderOperatorName, kHeaderOperatorId, kHeaderCompany, kHeaderLimit,
                             kHeaderLimitFile, kHeaderPlan, kHeaderProject, kHeaderLevelUnit})
        h[f] = U16(longText);
    // The address is 200 one-byte letters and 24 characters of three bytes, 272 bytes in all. Of
    // the 255 bytes allowed, 55 remain after the letters: 18 whole characters take 54, and a 19th
    // would be split, hence the 254 bytes expected below.
    Gis("1", longText, std::string(200, 'x') + "江边路江边路江边路江边路江边路江边路江边路江边路");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kDone);
    // LENGTH counts bytes, and '''' is a single quote in SQL. 255 stored quotes show that the
    // limit applies to the value itself and not to its escaped form, which is twice as long.
    EXPECT_EQ(
        db.Zol("SELECT LENGTH(code),LENGTH(version),LENGTH(levelunit),code=REPEAT('''',255) FROM gishistory"),
        std::vector<std::string>{"255\t255\t255\t1"});
    // The address is cut at a character boundary.
    EXPECT_EQ(
        db.Zol(
            "SELECT LENGTH(address),address=CONCAT(REPEAT('x',200),'江边路江边路江边路江边路江边路江边路') "
            "FROM gishistory"),
        std::vector<std::string>{"254\t1"});
}

TEST_F(GisHistoryStorage, AnEmptyUserOrSerialRefusesTheHeadWithItsLine) {
    // A leftover id from an earlier upload. A refused head must reset it to 0, or later channel
    // rows would be stored under the wrong upload.
    C().csvHistory.uploadHistoryIds = 77;
    C().csvHistory.userIds = u"";
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kFailed);
    EXPECT_EQ(C().csvHistory.uploadHistoryIds, 0);
    // The user is restored first, so that the second refusal can come only from the empty serial
    // number.
    C().csvHistory.userIds = u"op9";
    StoreSessionText(C().sessions.serialNumber, "");
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kFailed);
    EXPECT_TRUE(
        Logged("ZolServer(KT310设备自动测试历史数据GIS综合内容) KT310设备用户ID或者设备序列号为空值异常..."));
    // Neither of the two refused requests may have written a row.
    EXPECT_TRUE(Head().empty());
}

// Both heads are sent on one connection, and the second overwrites the id kept there. The removal
// therefore concerns the second upload, while the first plays the part of somebody else's data.
TEST_F(GisHistoryStorage, ARemovedUploadTakesItsChannelRowsAndLeavesOthers) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kDone);
    const std::string other = std::to_string(C().csvHistory.uploadHistoryIds);
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kDone);
    const std::string mine = std::to_string(C().csvHistory.uploadHistoryIds);
    // One channel row goes under the first upload and two under the second, so the check also
    // notices a removal that stops after one row.
    ASSERT_TRUE(db.RunZol("INSERT INTO gishistdata_310_chtest_d(hist_id,channame) VALUES (" + other +
                          ",'a'),(" + mine + ",'b'),(" + mine + ",'c')"));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_DELETE, kConn), TxnResult::kDone);
    EXPECT_EQ(db.Zol("SELECT id FROM gishistory"), std::vector<std::string>{other});
    EXPECT_EQ(db.Zol("SELECT hist_id,channame FROM gishistdata_310_chtest_d"),
              std::vector<std::string>{other + "\ta"});
    // After a failed head there is no id, and nothing is removed.
    C().csvHistory.uploadHistoryIds = 0;
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_DELETE, kConn), TxnResult::kDone);
    EXPECT_EQ(db.Zol("SELECT id FROM gishistory"), std::vector<std::string>{other});
}

// The [Digital Channel Test] section as the parser leaves it: the header's names and, per row,
// the cells by name; every column of the records has an entry for every row.
void Section(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& rows) {
    CsvHistoryTables& t = g_kt310Connections.At(kConn).csvHistory;
    // Drops the rows and names of an earlier call, so each call describes a whole section by
    // itself.
    ClearCsvDigitalChannelTest(t);
    for (const std::string& name : names) t.digitalTestColumns[0].push_back(U16(name));
    // Finds the list that holds a named column's cells. A name without an entry, such as "SAVE
    // CONS", gives null: it stays among the header names, but its cells are dropped.
    const auto column = [&](const std::string& name) -> TextList* {
        const std::pair<const char*, TextList*> places[] = {
            {"Ch", &t.digitalTestChannels[kDigitalCh]},
            {"EIA CH", &t.digitalTestChannels[kDigitalEiaCh]},
            {"Type", &t.digitalTestChannels[kDigitalType]},
            {"Freq (MHz)", &t.digitalTestChannels[kDigitalFreq]},
            {"BW (MHz)", &t.digitalTestChannels[kDigitalBw]},
            {"STD", &t.digitalTestChannels[kDigitalStd]},
            {"Mode", &t.digitalTestChannels[kDigitalMode]},
            {"SR (MS/s)", &t.digitalTestChannels[kDigitalSr]},
            {"QLTY", &t.digitalTestChannels[kDigitalQlty]},
            {"Power (dBmV)", &t.digitalTestQualities[kQualityPower]},
            {"SNR (dB)", &t.digitalTestQualities[kQualitySnr]},
            {"Post-BER", &t.digitalTestQualities[kQualityPostBer]},
            {"HUM (50/60Hz)", &t.digitalTestHums[1]},
            {"Corr Bits", &t.digitalTestCounters[3]}};
        for (const auto& [n, list] : places)
            if (name == n) return list;
        return nullptr;
    };
    // Each row first appends an empty cell to every list and then overwrites the last cell of the
    // named ones. That keeps all lists equally long, so one index means the same row in each, even
    // for columns the section does not name.
    for (const std::vector<std::string>& row : rows) {
        for (TextList& c : t.digitalTestChannels.columns) c.push_back(u"");
        for (TextList& c : t.digitalTestQualities.columns) c.push_back(u"");
        for (TextList& c : t.digitalTestHums.columns) c.push_back(u"");
        for (TextList& c : t.digitalTestCounters.columns) c.push_back(u"");
        // Stops at the shorter of the two, so a row may give fewer cells than there are names; the
        // rest stay empty.
        for (std::size_t i = 0; i < row.size() && i < names.size(); ++i)
            if (TextList* list = column(names[i])) list->back() = U16(row[i]);
    }
}

TEST_F(GisHistoryStorage, ChannelRowsAreStoredUnderTheHeadsId) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kDone);
    const std::string id = std::to_string(C().csvHistory.uploadHistoryIds);
    // The unit decides how power is stored: with dBmV, 60 is added, so ">60.5" becomes 120.5. The
    // sign goes to the status column next to the value: 1 for ">", -1 for "<" and 0 for none.
    C().csvHistory.csvLevelUnits = kLevelDbmv;
    // Four rows go in and three are expected: the third is empty in every cell and is skipped.
    // "---", "--.-" and "abc" are no measured values, so both status and value are NULL for them.
    Section({"Ch", "SAVE CONS", "EIA CH", "Type", "Freq (MHz)", "BW (MHz)", "STD", "Mode", "SR (MS/s)",
             "Power (dBmV)", "SNR (dB)", "Post-BER", "HUM (50/60Hz)", "Corr Bits", "QLTY"},
            {{"D1", "x", "E5", "DVB-C", "474.25", "8", "J.83A", "256QAM", "6.875", ">60.5", "<38.2", "1.2E-8",
              "---", "17", "PASS"},
             {"D2", "", "", "", "4.1", "", "", "", "", "--.-", "abc", "", "", "", ""},
             {"", "", "", "", "", "", "", "", "", "", "", "", "", "", ""},
             {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "FAIL"}});
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_DIGITALCHANNELTEST, kConn), TxnResult::kDone);
    // Covers the eleven columns from sr to ber_corr_bits, which are all NULL in the second and
    // third stored rows.
    std::string nulls11 = "NULL";
    for (int i = 1; i < 11; ++i) nulls11 += "\tNULL";
    EXPECT_EQ(
        db.Zol("SELECT "
               "hist_id,channame,chanid,type,freq,bw,std,szmode,sr,interleaver,power_status,power,snr_status,"
               "snr,post_ber_status,post_ber,hum_50_60_status,hum_50_60,ber_corr_bits,qlty FROM "
               "gishistdata_310_chtest_d ORDER BY id"),
        (std::vector<std::string>{
            id + "\tD1\tE5\tDVB-C\t474250000\t8000000\tJ.83A\t256QAM\t6.875\tNULL\t1\t120.500000\t-1\t38."
                 "2\t0\t"
                 "1.2E-8\tNULL\tNULL\t17\tPASS",
            // 4.1 MHz is 4100000 Hz; a text that is no measured value leaves its pair empty.
            id + "\tD2\tNULL\tNULL\t4100000\t0\tNULL\tNULL\t" + nulls11 + "\tNULL",
            // A row with only QLTY is stored; its frequencies are 0, not NULL.
            id + "\tNULL\tNULL\tNULL\t0\t0\tNULL\tNULL\t" + nulls11 + "\tFAIL"}));
}

TEST_F(GisHistoryStorage, ManyLongRowsAreSplitIntoStatementsThatFit) {
    // The id is set by hand with no head row stored, as only the channel rows matter here.
    C().csvHistory.uploadHistoryIds = 5;
    // 2500 rows whose texts double when escaped: more than one statement of 2000 rows.
    const std::string quotes(255, '\'');
    // Seven texts that grow from 255 to 510 bytes make about 3570 bytes a row, so 2000 rows come
    // to some 7 MB of SQL. Splitting by row count alone may therefore not be enough.
    Section({"Ch", "EIA CH", "Type", "STD", "Mode", "SR (MS/s)", "QLTY"},
            std::vector<std::vector<std::string>>(2500,
                                                  {quotes, quotes, quotes, quotes, quotes, quotes, quotes}));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_DIGITALCHANNELTEST, kConn), TxnResult::kDone);
    // The count shows that no row was lost or doubled where one statement ends and the next
    // begins, and the minimum lengths that no row was shortened to make it fit.
    EXPECT_EQ(
        db.Zol("SELECT COUNT(*),MIN(LENGTH(channame)),MIN(LENGTH(qlty)),MIN(qlty=REPEAT('''',255)) FROM "
               "gishistdata_310_chtest_d WHERE hist_id=5"),
        std::vector<std::string>{"2500\t255\t255\t1"});
}

TEST_F(GisHistoryStorage, ARefusedChannelRowFailsTheRequest) {
    C().csvHistory.uploadHistoryIds = 6;
    // Makes the database itself refuse one row of the request, while "OK" in the row before it is
    // acceptable.
    ASSERT_TRUE(
        db.RunZol("ALTER TABLE gishistdata_310_chtest_d ADD CONSTRAINT refuse CHECK (qlty <> 'BAD')"));
    Section({"Ch", "QLTY"}, {{"A", "OK"}, {"B", "BAD"}});
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_DIGITALCHANNELTEST, kConn), TxnResult::kFailed);
    ASSERT_TRUE(db.Reopen());
    // Dropped before the last check, so that a failure there does not leave the constraint in the
    // table.
    ASSERT_TRUE(db.RunZol("ALTER TABLE gishistdata_310_chtest_d DROP CONSTRAINT refuse"));
    // Row "A" was acceptable but must be gone too: the rows of a request are stored together or
    // not at all.
    EXPECT_TRUE(db.Zol("SELECT 1 FROM gishistdata_310_chtest_d").empty());
}

// The head row is committed and its answer lost: it would stay with no channel row under it.
// Once the database answers it goes; the upload stored before under the same device and test
// time, and the one sent again, stay whole.
TEST_F(GisHistoryStorage, AHeadRowStoredWithoutItsAnswerGoesWhenTheDatabaseAnswers) {
    const testing_support::KeptRemovalsForgotten forgotten;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    ASSERT_NE(server, nullptr);
    testing_support::AnswerLosingProxy proxy(server->host, server->port);
    ASSERT_TRUE(proxy.ok());
    // Declared after the proxy and so destroyed before it, while the proxy still exists.
    const testing_support::ConnectionsReopened reopened(db);
    Section({"Ch", "Freq (MHz)"}, {{"D1", "474.25"}});
    // Sends a head and its channel rows and returns the new id. On failure the text returned can
    // equal no id, so the comparisons at the end fail visibly.
    const auto upload = [] {
        if (ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn) != TxnResult::kDone ||
            ExecuteDeviceRequest(TYPE_GISHISTORYCSV_DIGITALCHANNELTEST, kConn) != TxnResult::kDone)
            return std::string("<failed>");
        return std::to_string(C().csvHistory.uploadHistoryIds);
    };
    // Stored over the direct connection, before the proxy comes into play.
    const std::string earlier = upload();

    ASSERT_TRUE(db.ReopenThrough(proxy.port()));
    proxy.Arm("insert into gishistory(");
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_GISHISTORYCSV_HEAD, kConn), TxnResult::kFailed);
    // Exactly one lost answer shows that the failure above came from the proxy and not from a
    // refused head.
    ASSERT_EQ(proxy.lost(), 1);
    EXPECT_EQ(C().csvHistory.uploadHistoryIds, 0);
    ASSERT_EQ(db.Zol("SELECT COUNT(*) FROM gishistory"), std::vector<std::string>{"2"})
        << "the row is stored, only its answer is lost";
    EXPECT_EQ(KeptUploadRemovalCount(), 1u);
    ASSERT_TRUE(db.Reopen());
    // Sent before the kept removal is run below, with the same device and test time as the other
    // two heads. The removal therefore cannot go by those two values alone.
    const std::string resent = upload();

    EXPECT_TRUE(RunKeptUploadRemovals());
    EXPECT_EQ(KeptUploadRemovalCount(), 0u);
    // The test never learns the id of the row whose answer was lost; its absence shows in the list
    // holding just the other two.
    EXPECT_EQ(db.Zol("SELECT id FROM gishistory ORDER BY id"), (std::vector<std::string>{earlier, resent}));
    EXPECT_EQ(db.Zol("SELECT hist_id FROM gishistdata_310_chtest_d ORDER BY hist_id"),
              (std::vector<std::string>{earlier, resent}));
}

}  // namespace
