// The storage of C-CMTS record lists against a scratch ds_data database in the test MariaDB: the
// monthly tables created with their definition, every record read back, the month change.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/request_codes_and_replies.h"
#include "dataservice/ccmts_history_requests.h"
#include "dataservice/device_request_service.h"
#include "history_upload_bytes.h"
#include "kt310_record_db_suite.h"
#include "platform/environment.h"
#include "upload_db_fixture.h"

namespace {

using testing_support::CcmtsSpec;
using testing_support::UploadDb;

constexpr int kConn = 12;

// The local time of a date, as seconds since 1970.
std::int64_t Local(int year, int month, int day, int hour, int minute, int second) {
    // std::tm counts years from 1900 and months from 0, so 2024 and May become 124 and 4.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies to that date.
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&t));
}

// The clock steps through these times, one per reading, and stays at the last.
std::vector<std::int64_t> g_times;
// Counts the readings since SetUp; it runs on past the end of g_times, and SteppingClock limits
// the index.
std::size_t g_reading = 0;
std::int64_t SteppingClock() {
    // With two times, readings 0, 1 and 2 give the first, the second and the second again. g_times
    // must hold at least one time, else at() throws.
    const std::int64_t t = g_times.at(std::min(g_reading, g_times.size() - 1));
    ++g_reading;
    return t;
}

// Gives each test a connection with a known serial number and a clock under its control. A test
// encodes its records, has them parsed into the connection's rx9History and then runs the request
// through ExecuteDeviceRequest, so the real parser and dispatch are covered along with the
// storage.
class CcmtsHistoryStorage : public testing_support::Kt310RecordDbSuite<UploadDb, kConn> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Kt310RecordDbSuite::SetUp());
        // The quote in the serial number would break the INSERT statement if it were not escaped;
        // the tests read it back unchanged.
        StoreSessionText(C().sessions.serialNumber, "CC'01");
        // A single time stands still for the whole test; tests that need a month change replace
        // the list before they run the request.
        g_times = {Local(2024, 5, 7, 9, 3, 1)};
        g_reading = 0;
    }

    // Encodes the records as the upload's bytes and parses them into the connection's tables; true
    // when the parser returns 1.
    static bool Parse(const std::vector<CcmtsSpec>& records) {
        const std::string bytes = testing_support::CcmtsUpload(records);
        return ParseCcmtsHistory(C().rx9History, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 bytes.size()) == 1;
    }

    // As a member it is constructed before SetUp and the test body run, so both already work with
    // the stepping clock.
    platform::ScopedEnvironment clock{[](platform::Environment& e) { e.wallClock = SteppingClock; }};
};

// The level and MER have exact binary fractions, so the float columns read back as the same text.
// The ratios are small enough to become 0 if they were written with six decimals.
const CcmtsSpec kDown{.type = 0,
                      .freq = 474000000,
                      .qam = 256,
                      .sr = 6875,
                      .level = 62.5f,
                      .mer = 38.25f,
                      .preBer = 1e-7,
                      .postBer = 2.5e-12};
// Leaves out the fields that have no column in the upstream table, such as the MER and the bit
// error ratios.
const CcmtsSpec kUp{.type = 1, .freq = 30000000, .bw = 6400000, .qam = 64, .level = 101.5f};

// Sends down, up, down, so that the order within the list differs from the order within each
// table. The second downstream record has another frequency, which shows that the rows keep the
// list's order.
TEST_F(CcmtsHistoryStorage, RecordsGoIntoTheMonthlyTableOfTheirDirectionRowByRow) {
    CcmtsSpec second = kDown;
    second.freq = 482000000;
    ASSERT_TRUE(Parse({kDown, kUp, second}));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_CMHISTORY_DATA, kConn), TxnResult::kDone);
    EXPECT_EQ(
        db.Ds(
            "SELECT sn,tdatetime,npoint,nfreq,nqam,fpower,fmer,nSR FROM c_cmts_hist_down_202405 ORDER BY id"),
        (std::vector<std::string>{"CC'01\t2024-05-07 09:03:01\t1\t474000000\t256\t62.5\t38.25\t6875",
                                  "CC'01\t2024-05-07 09:03:01\t2\t482000000\t256\t62.5\t38.25\t6875"}));
    // The bit error ratios keep their value.
    EXPECT_EQ(db.Ds("SELECT dber_pre=1e-7, dber_post=2.5e-12 FROM c_cmts_hist_down_202405"),
              (std::vector<std::string>{"1\t1", "1\t1"}));
    // The upstream record is the second of the list but has point 1, as each direction counts for
    // itself.
    EXPECT_EQ(db.Ds("SELECT sn,tdatetime,npoint,nfreq,nqam,nbw,fpower FROM c_cmts_hist_up_202405"),
              (std::vector<std::string>{"CC'01\t2024-05-07 09:03:01\t1\t30000000\t64\t6400000\t101.5"}));
}

// Compares the created tables with the expected columns as information_schema reports them, so a
// changed type, default, comment or column order shows up here.
TEST_F(CcmtsHistoryStorage, TheMonthlyTablesHaveTheirDefinition) {
    ASSERT_TRUE(Parse({kDown, kUp}));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_CMHISTORY_DATA, kConn), TxnResult::kDone);
    // The '%' marks the place of the table name, which the lambda below fills in. A column without
    // a default is shown as '-'.
    const std::string columns =
        "SELECT COLUMN_NAME,COLUMN_TYPE,IS_NULLABLE,IFNULL(COLUMN_DEFAULT,'-'),EXTRA,COLUMN_COMMENT FROM "
        "information_schema.COLUMNS WHERE TABLE_SCHEMA='" +
        db.dsName() + "' AND TABLE_NAME='%' ORDER BY ORDINAL_POSITION";
    const auto of = [&](const std::string& table) {
        std::string sql = columns;
        sql.replace(sql.find('%'), 1, table);
        return db.Ds(sql);
    };
    // The columns both directions share, in table order; the direction's own columns are appended
    // to a copy.
    const std::vector<std::string> head = {"id\tbigint(20)\tNO\t-\tauto_increment\t自动ID，主键",
                                           "sn\tvarchar(20)\tNO\t-\t\t序列号",
                                           "tdatetime\tdatetime\tNO\t'0000-00-00 00:00:00'\t\t保存时间",
                                           "npoint\ttinyint(4)\tNO\t-\t\t数据频点ID，第一个频点为1",
                                           "nfreq\tbigint(20)\tNO\t-\t\t频率值",
                                           "nqam\tsmallint(6)\tNO\t-\t\t调制类型，例：256QAM的值256"};
    std::vector<std::string> down = head;
    down.insert(down.end(), {"fpower\tfloat\tNO\t-\t\t电平值", "fmer\tfloat\tNO\t-\t\tmer值",
                             "nSR\tint(11)\tNO\t-\t\t实际符号率", "dber_pre\tdouble\tNO\t-\t\t纠错前BER",
                             "dber_post\tdouble\tNO\t-\t\t纠错后BER"});
    std::vector<std::string> up = head;
    up.insert(up.end(), {"nbw\tint(11)\tNO\t-\t\t带宽，单位Hz", "fpower\tfloat\tNO\t-\t\t电平值"});
    EXPECT_EQ(of("c_cmts_hist_down_202405"), down);
    EXPECT_EQ(of("c_cmts_hist_up_202405"), up);
    EXPECT_EQ(
        db.Ds("SELECT TABLE_NAME,ENGINE,TABLE_COLLATION,TABLE_COMMENT FROM information_schema.TABLES WHERE "
              "TABLE_SCHEMA='" +
              db.dsName() + "' ORDER BY TABLE_NAME"),
        (std::vector<std::string>{"c_cmts_hist_down_202405\tMyISAM\tutf8mb3_general_ci\t小C历史记录表，下行",
                                  "c_cmts_hist_up_202405\tMyISAM\tutf8mb3_general_ci\t小C历史记录表，上行"}));
}

// The clock passes midnight between the second and the third record. The last one goes into the
// February table, yet its point is 2, since the numbering belongs to the list and not to the
// month.
TEST_F(CcmtsHistoryStorage, RecordsOnBothSidesOfAMonthChangeFillTwoMonthlyTables) {
    // One time for each record: the test relies on the store reading the clock exactly once per
    // record.
    g_times = {Local(2024, 1, 31, 23, 59, 59), Local(2024, 1, 31, 23, 59, 59), Local(2024, 2, 1, 0, 0, 0)};
    ASSERT_TRUE(Parse({kDown, kUp, kDown}));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_CMHISTORY_DATA, kConn), TxnResult::kDone);
    EXPECT_EQ(db.Ds("SELECT tdatetime,npoint FROM c_cmts_hist_down_202401"),
              std::vector<std::string>{"2024-01-31 23:59:59\t1"});
    EXPECT_EQ(db.Ds("SELECT tdatetime,npoint FROM c_cmts_hist_up_202401"),
              std::vector<std::string>{"2024-01-31 23:59:59\t1"});
    EXPECT_EQ(db.Ds("SELECT tdatetime,npoint FROM c_cmts_hist_down_202402"),
              std::vector<std::string>{"2024-02-01 00:00:00\t2"});
    // No upstream record fell into February, so that table must not have been created.
    EXPECT_EQ(db.Ds("SHOW TABLES LIKE 'c_cmts_hist_up_202402'").size(), 0u);
}

// Tables are created record by record, so a list without records leaves the database without
// tables.
TEST_F(CcmtsHistoryStorage, AnEmptyListStoresNothing) {
    ASSERT_TRUE(Parse({}));
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_CMHISTORY_DATA, kConn), TxnResult::kDone);
    EXPECT_EQ(db.Ds("SHOW TABLES").size(), 0u);
}

// The third record has type 2. The request fails with the type in the log line, the two rows
// before it remain, and the valid record after it is not stored.
TEST_F(CcmtsHistoryStorage, AnUnknownMeasurementTypeEndsTheListWithItsLine) {
    CcmtsSpec odd = kDown;
    odd.type = 2;
    ASSERT_TRUE(Parse({kDown, kUp, odd, kDown}));
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_CMHISTORY_DATA, kConn), TxnResult::kFailed);
    EXPECT_TRUE(
        Logged("ZolServer(C-CMTS设备上行历史记录数据操作) 小C历史记录数据中的测量类型(2)异常失败..."));
    EXPECT_EQ(db.Ds("SELECT npoint FROM c_cmts_hist_down_202405"), std::vector<std::string>{"1"});
    EXPECT_EQ(db.Ds("SELECT npoint FROM c_cmts_hist_up_202405"), std::vector<std::string>{"1"});
}

// Lets the database itself refuse the second record. The first row must remain, the third record
// must not be tried, and a removal must then clear what was stored.
TEST_F(CcmtsHistoryStorage, ARefusedRowFailsTheListAndKeepsTheRowsBeforeIt) {
    // The month's table exists already, and refuses upstream rows of this frequency.
    ASSERT_TRUE(db.RunDs("CREATE TABLE c_cmts_hist_up_202405 " + CcmtsMonthlyTableDefinition(true)));
    // The frequency in the constraint is that of kUp, so its insert fails while the table exists
    // and has the right columns.
    ASSERT_TRUE(
        db.RunDs("ALTER TABLE c_cmts_hist_up_202405 ADD CONSTRAINT refuse CHECK (nfreq <> 30000000)"));
    ASSERT_TRUE(Parse({kDown, kUp, kDown}));
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_CMHISTORY_DATA, kConn), TxnResult::kFailed);
    ASSERT_TRUE(db.Reopen());
    EXPECT_EQ(db.Ds("SELECT npoint FROM c_cmts_hist_down_202405"), std::vector<std::string>{"1"});
    EXPECT_EQ(db.Ds("SELECT npoint FROM c_cmts_hist_up_202405").size(), 0u);
    // Taking the list back leaves no row of it.
    ASSERT_TRUE(
        db.RunDs("INSERT INTO c_cmts_hist_down_202405(sn,npoint,nfreq,nqam,fpower,fmer,nSR,dber_pre,"
                 "dber_post) VALUES ('other',9,1,1,1,1,1,1,1)"));
    // The row of 'other' does not belong to the list. The removal goes by the noted ids, so that
    // row has to survive.
    EXPECT_TRUE(RemoveCcmtsHistory(kConn));
    EXPECT_EQ(db.Ds("SELECT npoint FROM c_cmts_hist_down_202405"), std::vector<std::string>{"9"});
}

// The two rows lie in different tables, so the removal works only if each noted row carries its
// own month.
TEST_F(CcmtsHistoryStorage, AStoredListAcrossTwoMonthsIsTakenBackWhole) {
    g_times = {Local(2024, 1, 31, 23, 59, 59), Local(2024, 2, 1, 0, 0, 0)};
    ASSERT_TRUE(Parse({kDown, kDown}));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_CMHISTORY_DATA, kConn), TxnResult::kDone);
    EXPECT_TRUE(RemoveCcmtsHistory(kConn));
    EXPECT_TRUE(db.Ds("SELECT 1 FROM c_cmts_hist_down_202401").empty());
    EXPECT_TRUE(db.Ds("SELECT 1 FROM c_cmts_hist_down_202402").empty());
}

}  // namespace
