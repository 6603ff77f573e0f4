// The storage of RX9 BIN uploads against copies of the site tables in the test MariaDB: every row
// of an upload read back, the duplicate check, the removal of a failed upload and the work-order
// status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "answer_losing_proxy.h"
#include "connections/connection_tables.h"
#include "core/request_codes_and_replies.h"
#include "dataservice/device_request_service.h"
#include "dataservice/kept_upload_removals.h"
#include "dataservice/open_uploads.h"
#include "history_upload_bytes.h"
#include "kept_removals_forgotten.h"
#include "kt310_record_db_suite.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "test_mariadb.h"
#include "upload_db_fixture.h"

namespace {

using testing_support::Rx9Record;
using testing_support::Rx9SweepSpec;
using testing_support::Rx9UploadContent;
using testing_support::UploadDb;

// Both the suite base and each ExecuteDeviceRequest call take this number, so the state a case
// sets through C() is the state its requests run on.
constexpr int kConn = 11;
// The expected history row and the insert of the status case spell this number out as 4711, so a
// new value has to be changed there too.
constexpr std::int64_t kDevice = 4711;

// Cuts a result row at its tabs and keeps empty cells, so a cell's index is its column's index:
// "a\t\tb" gives "a", "" and "b", and an empty line gives one empty cell.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // In the last cell `tab` is npos; `tab - start` is then still far larger than what is
        // left, and substr stops at the end of the line.
        cells.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return cells;
        start = tab + 1;
    }
}

// The two stored rows of a sweep, worked out from the sweep's own values: each row its n values
// (even ones for iq 0, odd ones for iq 1), n zeros and then the values from 2n on, cut at 2065.
std::vector<float> ExpectedWave(const Rx9SweepSpec& s, int iq) {
    // at() throws for a point code above 4, so only sweeps with a known point count may come here.
    const std::size_t n = std::vector<std::size_t>{130, 259, 517, 1033, 2065}.at(s.pointCode);
    std::vector<float> row;
    // With 130 points and iq 1 the last own value is number 2 * 129 + 1 = 259.
    for (std::size_t i = 0; i < n; ++i) row.push_back(testing_support::Rx9TestWave(s, 2 * i + iq));
    // The zeros may overshoot the row: 1033 points give 2066 cells and 2065 points give 4130,
    // which the last resize cuts back.
    row.resize(row.size() + n, 0.0f);
    // Here the row already holds 2n cells, so each further column takes the wave value of its own
    // number: for 130 points, columns 260 to 2064 take values 260 to 2064.
    for (std::size_t k = 2 * n; row.size() < 2065; ++k) row.push_back(testing_support::Rx9TestWave(s, k));
    row.resize(2065);
    return row;
}

std::int64_t g_clock = 0;
std::int64_t TestClock() { return g_clock; }

// Each case starts with a complete set of ids on the connection, parses an upload into the
// connection's state and then runs the numbered requests on it. The requests get only a code and
// the connection number, so whatever they store has to be set or parsed beforehand.
class Rx9HistoryStorage : public testing_support::Kt310RecordDbSuite<UploadDb, kConn> {
protected:
    // The assertion leaves SetUp when the base could not prepare the connection, before its state
    // is written to.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Kt310RecordDbSuite::SetUp());
        StoreSessionText(C().sessions.serialNumber, "RX9-0001");
        C().sessions.deviceId = kDevice;
        Ids("op7", "31", "41");
    }

    // The project id ends up in the history column autotest_id and the work order in wrk_id. The
    // user is kept as UTF-16, unlike the other two, hence the conversion.
    static void Ids(const std::string& user, const std::string& workOrder, const std::string& project) {
        C().csvHistory.userIds = platform::GbkToUtf16Lossy(user);
        C().workOrderIds = workOrder;
        C().projectIds = project;
    }
    // Fills the connection's rx9History, which stays in place afterwards: a case can run Store
    // again for the same upload without parsing again.
    static bool Parse(const Rx9UploadContent& upload) {
        const std::string bytes = testing_support::Rx9Upload(upload);
        return ParseRx9BinHistory(C().rx9History, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size()) == 1;
    }
    // The steps of a whole upload in their order, the first that fails ending it, and its mark
    // closed as its last step (the status, which these cases leave out) closes it.
    static TxnResult Store() {
        // The summary row has to come first, because the head, sweep and power-meter rows carry
        // the history id it yields.
        for (int code : {TYPE_HISTORYBIN_TOTAL, TYPE_HISTORYBIN_HEAD, TYPE_HISTORYBIN_SITEPM}) {
            const TxnResult r = ExecuteDeviceRequest(code, kConn);
            if (r != TxnResult::kDone) return r;
        }
        return CompleteUpload(UploadKind::kRx9, C().csvHistory.uploadToken);
    }
    // Every row of the upload's tables, for comparing what is left.
    std::size_t UploadRows() const {
        // Adds up the rows of whole tables, whichever upload they belong to, so cases with a
        // second upload compare against a count taken earlier. The open_upload table is not
        // counted.
        std::size_t rows = 0;
        for (const char* t : {"history", "histdata_head", "histdata_site", "histdata_site_common",
                              "histdata_site_faildata", "histdata_site_wave", "histdata_pm"})
            rows += db.Site(std::string("SELECT 1 FROM ") + t).size();
        return rows;
    }

    // One sweep for each point code, then a power-meter record. The sweeps differ in format (1 to
    // 5), cable loss (-30 to -34) and wave base, so a row stored under the wrong sweep shows up in
    // the comparison.
    static Rx9UploadContent Mixed() {
        Rx9UploadContent upload;
        for (std::uint8_t code = 0; code < 5; ++code) {
            Rx9Record r;
            // The fail flag and the fail entries are set apart: codes 1 and 3 are flagged, but
            // only code 1 brings entries.
            r.s = {.pointCode = code,
                   .format = static_cast<std::uint8_t>(code + 1),
                   .cableLoss = -30 - code,
                   .failFlag = static_cast<std::uint8_t>(code % 2),
                   .fails = code == 1
                                ? std::vector<std::pair<std::uint16_t, std::int32_t>>{{17, -350}, {99, 12}}
                                : std::vector<std::pair<std::uint16_t, std::int32_t>>{},
                   .waveBase = 0.5f + code};
            upload.records.push_back(r);
        }
        // The meter stands last, so refusing its row lets an upload fail after its sweeps are
        // written.
        Rx9Record meter;
        meter.sweep = false;
        meter.p = {.mode = 2, .value = -12.345678};
        upload.records.push_back(meter);
        return upload;
    }
};

TEST_F(Rx9HistoryStorage, StoresEveryRecordOfEveryPointCountRowByRow) {
    const Rx9UploadContent upload = Mixed();
    ASSERT_TRUE(Parse(upload));
    ASSERT_EQ(Store(), TxnResult::kDone);
    const int id = C().csvHistory.uploadHistoryIds;
    ASSERT_GT(id, 0);
    const std::string h = std::to_string(id);
    EXPECT_EQ(db.Site("SELECT id,test_datetime,wrk_id,autotest_id,user,dev_id FROM history"),
              std::vector<std::string>{h + "\t2024-05-07 09:03:01\t31\t41\top7\t4711"});
    EXPECT_EQ(db.Site("SELECT hist_id,model,ver_software,ver_dsp,ver_hardware,ver_file FROM histdata_head"),
              std::vector<std::string>{h + "\tRX9-A\t1.2.3\tD4\tH5\t3"});
    EXPECT_EQ(db.Site("SELECT hist_id,format,avgCableLoss,isFail FROM histdata_site ORDER BY id"),
              (std::vector<std::string>{h + "\t1\t-30\t0", h + "\t2\t-31\t1", h + "\t3\t-32\t0",
                                        h + "\t4\t-33\t1", h + "\t5\t-34\t0"}));
    // The common rows' own ids are needed because the fail entries refer to them and not to the
    // history id; in id order, commons[1] belongs to the second sweep.
    const std::vector<std::string> commons =
        db.Site("SELECT id FROM histdata_site_common WHERE history_id=" + h +
                " AND test_type=0 AND if_correct "
                "IS NULL ORDER BY id");
    ASSERT_EQ(commons.size(), 5u);
    // Only the second sweep has fail entries; they hang on its own common row.
    EXPECT_EQ(db.Site("SELECT hist_site_id,pos,posVal FROM histdata_site_faildata ORDER BY id"),
              (std::vector<std::string>{commons[1] + "\t17\t-350", commons[1] + "\t99\t12"}));
    EXPECT_EQ(db.Site("SELECT hist_id,mode,value FROM histdata_pm"),
              std::vector<std::string>{h + "\t2\t-12.345678"});

    const std::vector<std::string> waves = db.Site("SELECT * FROM histdata_site_wave ORDER BY id");
    // Five sweeps with two rows each.
    ASSERT_EQ(waves.size(), 10u);
    for (std::size_t r = 0; r < waves.size(); ++r) {
        const std::vector<std::string> cells = Split(waves[r]);
        // The row's id, the history id and iq come before the 2065 values, so value c is in cell 3
        // + c.
        ASSERT_EQ(cells.size(), 3u + 2065u);
        EXPECT_EQ(cells[1], h) << "the wave rows keep the history id";
        // The rows of a sweep lie next to each other, iq 0 first: row 3 is iq 1 of sweep 1.
        const int iq = static_cast<int>(r % 2);
        EXPECT_EQ(cells[2], std::to_string(iq));
        const std::vector<float> expected = ExpectedWave(upload.records[r / 2].s, iq);
        // The floats are compared exactly, so a value has to survive being stored and printed
        // without any rounding.
        for (std::size_t c = 0; c < 2065; ++c)
            ASSERT_EQ(std::stof(cells[3 + c]), expected[c])
                << "sweep " << r / 2 << " iq " << iq << " data" << c + 1;
    }
}

TEST_F(Rx9HistoryStorage, TheSameUploadAgainIsFoundAsStored) {
    ASSERT_TRUE(Parse(Mixed()));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 0);
    ASSERT_EQ(Store(), TxnResult::kDone);
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 1);
    // Another test time, project or device is another upload.
    Rx9UploadContent later = Mixed();
    // Only this element of the time changes; everything else equals the stored upload.
    later.dateTime[5] = 2;
    ASSERT_TRUE(Parse(later));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 0);
    // Back to the stored content, so that the device id alone makes the difference.
    ASSERT_TRUE(Parse(Mixed()));
    C().sessions.deviceId = kDevice + 1;
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 0);
}

TEST_F(Rx9HistoryStorage, AnInvalidHeadTimeIsTheCurrentLocalTime) {
    g_clock = 1700000000;
    // The replaced clock must outlive the request below, which reads the time while it stores the
    // row.
    platform::ScopedEnvironment clock([](platform::Environment& e) { e.wallClock = TestClock; });
    Rx9UploadContent upload = Mixed();
    // A month of -1 makes the head's time unusable.
    upload.dateTime[1] = -1;
    ASSERT_TRUE(Parse(upload));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_TOTAL, kConn), TxnResult::kDone);
    const std::time_t t = static_cast<std::time_t>(g_clock);
    std::tm local{};
    // The expected text is worked out in the machine's own time zone, so the case holds in any
    // zone.
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(db.Site("SELECT test_datetime FROM history"), std::vector<std::string>{text});
}

TEST_F(Rx9HistoryStorage, AMissingIdRefusesTheUploadWithItsLine) {
    ASSERT_TRUE(Parse(Mixed()));
    // Each case leaves exactly one of the four values empty, which shows that every one of them is
    // required.
    const struct {
        const char* user;
        const char* workOrder;
        const char* project;
        const char* serial;
    } cases[] = {
        {"", "31", "41", "S"}, {"op7", "", "41", "S"}, {"op7", "31", "", "S"}, {"op7", "31", "41", ""}};
    for (const auto& c : cases) {
        Ids(c.user, c.workOrder, c.project);
        StoreSessionText(C().sessions.serialNumber, c.serial);
        EXPECT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kFailed);
        EXPECT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_TOTAL, kConn), TxnResult::kFailed);
        // A refused upload gets no history id, so there is nothing to remove afterwards.
        EXPECT_EQ(C().csvHistory.uploadHistoryIds, 0);
    }
    // The two requests log lines with different prefixes. They are looked for after the loop,
    // which shows that each was logged, not that every case logged it.
    EXPECT_TRUE(
        Logged("ZolServer(RX9设备自动测试历史数据内容) "
               "RX9设备工单ID或者工程ID或者用户ID或者设备序列号为空值异常..."));
    EXPECT_TRUE(
        Logged("ZolServer(RX9设备自动测试历史数据综合内容) "
               "RX9设备工单ID或者工程ID或者用户ID或者设备序列号为空值异常..."));
    EXPECT_EQ(UploadRows(), 0u);
}

TEST_F(Rx9HistoryStorage, AFailedUploadIsRemovedWholeAndARetryStoresIt) {
    // Another upload's rows must survive the removal.
    Rx9UploadContent other = Mixed();
    // Another year gives this upload a key of its own, while its row count stays that of Mixed().
    other.dateTime[0] = 2023;
    ASSERT_TRUE(Parse(other));
    ASSERT_EQ(Store(), TxnResult::kDone);
    const std::size_t otherRows = UploadRows();
    const std::string otherId = std::to_string(C().csvHistory.uploadHistoryIds);

    // The power meter's table refuses the row after every sweep has been written.
    ASSERT_TRUE(
        db.RunSite("ALTER TABLE histdata_pm ADD CONSTRAINT refuse CHECK (`hist_id` <= " + otherId + ")"));
    ASSERT_TRUE(Parse(Mixed()));
    EXPECT_EQ(Store(), TxnResult::kFailed);
    ASSERT_TRUE(db.Reopen());
    // The steps before the refused row have left their rows behind; a failure does not undo them,
    // which is why the removal request exists.
    EXPECT_GT(UploadRows(), otherRows);
    // The removal goes by the history id the failed upload left on the connection.
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DELETE, kConn), TxnResult::kDone);
    EXPECT_EQ(UploadRows(), otherRows);
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 0);

    // The retry gets a new, higher history id, which the constraint would refuse again.
    ASSERT_TRUE(db.RunSite("ALTER TABLE histdata_pm DROP CONSTRAINT refuse"));
    ASSERT_EQ(Store(), TxnResult::kDone);
    EXPECT_EQ(UploadRows(), 2 * otherRows);
}

TEST_F(Rx9HistoryStorage, AFailedHeadKeepsTheIdForTheRemoval) {
    // The uploads here have file version 3, so the head row is refused while the summary row
    // before it goes in.
    ASSERT_TRUE(db.RunSite("ALTER TABLE histdata_head ADD CONSTRAINT refuse CHECK (`ver_file` > 100)"));
    ASSERT_TRUE(Parse(Mixed()));
    EXPECT_EQ(Store(), TxnResult::kFailed);
    // The suite's later cases share the table.
    ASSERT_TRUE(db.RunSite("ALTER TABLE histdata_head DROP CONSTRAINT refuse"));
    ASSERT_TRUE(db.Reopen());
    // The id comes from the summary step and must outlast the failed head, or the removal could
    // not find the row.
    EXPECT_GT(C().csvHistory.uploadHistoryIds, 0);
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DELETE, kConn), TxnResult::kDone);
    EXPECT_EQ(UploadRows(), 0u);
}

// The summary row is committed and its answer lost, twice in a row: neither row is a stored
// upload, each try first removes what the one before lost (once its statement can no longer
// land), and the third try is stored whole.
TEST_F(Rx9HistoryStorage, SummaryRowsStoredWithoutTheirAnswerAreNoDuplicateAndGoWhenTheDatabaseAnswers) {
    // Locals end in reverse order: `reopened` goes while the proxy still stands, and `forgotten`
    // goes last.
    const testing_support::KeptRemovalsForgotten forgotten;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    ASSERT_NE(server, nullptr);
    testing_support::AnswerLosingProxy proxy(server->host, server->port);
    ASSERT_TRUE(proxy.ok());
    const testing_support::ConnectionsReopened reopened(db);
    ASSERT_TRUE(Parse(Mixed()));
    for (int lost = 1; lost <= 2; ++lost) {
        SCOPED_TRACE(lost);
        ASSERT_TRUE(db.ReopenThrough(proxy.port()));
        // In the second round the row lost in the first is still in the table, and it must not
        // count as a stored upload.
        ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
        EXPECT_EQ(C().sessions.historyDuplicate, 0);
        // The proxy goes by the text of the statement, so this has to match how the summary insert
        // is written.
        proxy.Arm("insert into history(");
        EXPECT_EQ(Store(), TxnResult::kFailed);
        ASSERT_EQ(proxy.lost(), lost);
        // The id was in the lost answer, so the row can't be removed by id; the kept removal finds
        // it by the upload's key.
        EXPECT_EQ(C().csvHistory.uploadHistoryIds, 0);
        EXPECT_EQ(db.Site("SELECT COUNT(*) FROM history"), std::vector<std::string>{"1"})
            << "this try's row is stored, the one the try before lost is gone";
        EXPECT_EQ(KeptUploadRemovalCount(), 1u) << "one removal for the upload's key";
    }
    ASSERT_TRUE(db.Reopen());
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 0);
    ASSERT_EQ(Store(), TxnResult::kDone);
    EXPECT_EQ(KeptUploadRemovalCount(), 0u);
    const std::string stored = std::to_string(C().csvHistory.uploadHistoryIds);
    const std::size_t rows = UploadRows();
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 1);

    // With nothing kept this still succeeds, and it must leave the upload stored under the same
    // key alone.
    EXPECT_TRUE(RunKeptUploadRemovals());
    EXPECT_EQ(KeptUploadRemovalCount(), 0u);
    EXPECT_EQ(db.Site("SELECT id FROM history"), std::vector<std::string>{stored});
    EXPECT_EQ(db.Site("SELECT COUNT(*) FROM open_upload"), std::vector<std::string>{"0"});
    EXPECT_EQ(UploadRows(), rows);
    EXPECT_EQ(db.Site("SELECT COUNT(*) FROM histdata_site WHERE hist_id<>" + stored),
              std::vector<std::string>{"0"});
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_DUPLICATE, kConn), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 1);
}

TEST_F(Rx9HistoryStorage, AnUnknownPointCountFailsWithItsLine) {
    Rx9UploadContent upload;
    Rx9Record r;
    // One past the five known codes. Parsing accepts it, and only the storing of the sweep turns
    // it down.
    r.s.pointCode = 5;
    upload.records.push_back(r);
    ASSERT_TRUE(Parse(upload));
    EXPECT_EQ(Store(), TxnResult::kFailed);
    EXPECT_TRUE(Logged("ZolServer(RX9设备天馈历史数据内容) 天馈自动测量任务中扫描点数异常..."));
    EXPECT_EQ(db.Site("SELECT 1 FROM histdata_site_wave").size(), 0u);
}

TEST_F(Rx9HistoryStorage, TheStatusMovesFromInWorkToReportedOnlyWhenEveryProjectIsStored) {
    // Store brings in project 41 alone, so whether work order 31 is complete depends on project
    // 42, which each case adds or leaves out.
    ASSERT_TRUE(db.RunSite("INSERT INTO wrk_prj_relate(wrk_id,prj_id) VALUES (31,41),(31,42)"));
    ASSERT_TRUE(Parse(Mixed()));
    ASSERT_EQ(Store(), TxnResult::kDone);
    // Only status 3 moves, and only to 5 once both projects are stored; 2, 5 and 6 stay as they
    // are.
    const struct {
        const char* before;
        bool secondProjectStored;
        const char* after;
    } cases[] = {{"3", false, "3"}, {"3", true, "5"}, {"2", true, "2"}, {"5", true, "5"}, {"6", true, "6"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(db.RunSite("DELETE FROM wrk_user_status"));
        // The second user has the same work order and the movable status 3, so an update not
        // limited to the uploading user would show.
        ASSERT_TRUE(
            db.RunSite(std::string("INSERT INTO wrk_user_status(wrk_id,user,status) VALUES (31,'op7',") +
                       c.before + "),(31,'other',3)"));
        // Takes away what the case before added and keeps the row of project 41.
        ASSERT_TRUE(db.RunSite("DELETE FROM history WHERE autotest_id=42"));
        if (c.secondProjectStored) {
            ASSERT_TRUE(
                db.RunSite("INSERT INTO history(test_datetime,wrk_id,autotest_id,user,dev_id) VALUES "
                           "('x',31,42,'op7',4711)"));
        }
        // The request also succeeds when the status stays, so its result doesn't tell whether
        // anything moved.
        EXPECT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_STATUS, kConn), TxnResult::kDone) << c.before;
        EXPECT_EQ(db.Site("SELECT user,status FROM wrk_user_status ORDER BY id"),
                  (std::vector<std::string>{std::string("op7\t") + c.after, "other\t3"}))
            << c.before << " " << c.secondProjectStored;
    }
}

TEST_F(Rx9HistoryStorage, AWorkOrderWithoutProjectsFailsTheStatus) {
    ASSERT_TRUE(Parse(Mixed()));
    // This case links no project to work order 31. The empty lookup counts as a failure and not as
    // every project being stored.
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_HISTORYBIN_STATUS, kConn), TxnResult::kFailed);
    EXPECT_TRUE(
        Logged("ZolServer(RX9设备历史记录接收状态核查) "
               "根据查询条件在数据库表wrk_prj_relate中查询到的数据集内容为空值(工单ID(31)不存在),"
               "请确认查询条件是否正确或者数据库表中查询内容是否存在!!!!!!"));
}

}  // namespace
