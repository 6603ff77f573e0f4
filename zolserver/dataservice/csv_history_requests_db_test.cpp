// The CSV history requests (31, 37 to 55) one by one against copies of the zol tables in the test
// MariaDB: the rows each stores from a parsed sample upload, read back column by column, and
// what each refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answer_losing_proxy.h"
#include "connections/connection_tables.h"
#include "core/request_codes_and_replies.h"
#include "csv_upload_sample.h"
#include "dataservice/channel_id_map.h"
#include "dataservice/device_request_service.h"
#include "dataservice/kept_upload_removals.h"
#include "kept_removals_forgotten.h"
#include "kt310_record_db_suite.h"
#include "platform/codepage.h"
#include "test_mariadb.h"
#include "upload_db_fixture.h"

namespace {

using testing_support::UploadDb;
using Rows = std::vector<std::string>;

constexpr int kConn = 14;

std::u16string U16(const std::string& utf8) {
    std::u16string out;
    platform::Utf8ToUtf16(utf8, out);
    return out;
}

// Project 21 of work order 11 (with project 22 beside it), channel plan 31, spectrum item 40.
class CsvHistoryStorage : public testing_support::Kt310RecordDbSuite<UploadDb, kConn> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Kt310RecordDbSuite::SetUp());
        ASSERT_TRUE(db.RunZol(
            "INSERT INTO autotest(id,chan_id) VALUES (21,31),(22,31);"
            "INSERT INTO autotest_data(id,parentid,value2) VALUES (5,31,'Z1'),(6,31,'A1'),(7,31,'D1'),"
            "(8,31,'T1'),(9,31,'c1'),(10,31,'S1'),(11,31,'Z9'),(12,31,'T2'),(13,99,'X1');"
            "INSERT INTO autotest_item_spec(prj_id,spec_param) VALUES (21,40);"
            "INSERT INTO wrk_prj_relate(wrk_id,prj_id) VALUES (11,21),(11,22);"
            "INSERT INTO wrk_user_status(wrk_id,user,status) VALUES (11,'op1',3),(11,'op2',3)"));
        ASSERT_TRUE(testing_support::LoadCsvSampleUpload(C()));
    }
    void TearDown() override {
        ClearChannelIdMap(kConn);
        Kt310RecordDbSuite::TearDown();
    }

    static TxnResult Run(int code) { return ExecuteDeviceRequest(code, kConn); }
    // The summary row, the channel map: what every section step of an upload finds before it.
    void Begin() {
        ASSERT_EQ(Run(TYPE_HISTORYCSV_TOTAL), TxnResult::kDone);
        ASSERT_GT(C().csvHistory.uploadHistoryIds, 0);
        ASSERT_EQ(Run(TYPE_HISTORYCSV_CHANNELIDMAP), TxnResult::kDone);
    }
    std::string Hist() const { return std::to_string(C().csvHistory.uploadHistoryIds); }
};

TEST_F(CsvHistoryStorage, TheSummaryRowIsTheUploadsKeyAndTheSameKeyIsADuplicate) {
    ASSERT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 0);
    ASSERT_EQ(Run(TYPE_HISTORYCSV_TOTAL), TxnResult::kDone);
    EXPECT_EQ(db.Zol("SELECT id,test_datetime,wrk_id,autotest_id,user,dev_id FROM history"),
              Rows{Hist() + "\t2024-03-05 09:05:00\t11\t21\top1\t905"});
    // Until its last step has run the upload is no stored one: a stop or a crash may still cut it.
    EXPECT_EQ(db.Zol("SELECT hist_id FROM open_upload"), Rows{Hist()});
    ASSERT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 0);
    ASSERT_EQ(Run(TYPE_HISTORYCSV_STATUS), TxnResult::kDone);
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM open_upload"), Rows{"0"});
    ASSERT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 1);
    // Another test time is another upload.
    C().csvHistory.csvHeaders[kHeaderTime] = u"09:05:01";
    ASSERT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kDone);
    EXPECT_EQ(C().sessions.historyDuplicate, 0);
}

TEST_F(CsvHistoryStorage, TheSummaryAndTheDuplicateCheckRefuseAnUploadWithoutItsIds) {
    const struct {
        const char* name;
        void (*spoil)(Kt310Connection&);
        const char* line;
    } cases[] = {
        {"no work order", [](Kt310Connection& c) { c.workOrderIds = ""; },
         "KT310设备工单ID或者工程ID或者用户ID或者设备序列号为空值异常..."},
        {"no project", [](Kt310Connection& c) { c.projectIds = ""; },
         "KT310设备工单ID或者工程ID或者用户ID或者设备序列号为空值异常..."},
        {"no serial", [](Kt310Connection& c) { c.sessions.serialNumber[0] = '\0'; },
         "KT310设备工单ID或者工程ID或者用户ID或者设备序列号为空值异常..."},
        {"a user other than the checked one", [](Kt310Connection& c) { c.csvHistory.userIds = u"op2"; }, ""},
        {"a user id longer than its column",
         [](Kt310Connection& c) { c.csvHistory.userIds = std::u16string(20, u'u'); },
         "长度超过19字节,拒绝操作..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(TearDown());
        ASSERT_NO_FATAL_FAILURE(SetUp());
        c.spoil(C());
        EXPECT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kFailed);
        EXPECT_EQ(Run(TYPE_HISTORYCSV_TOTAL), TxnResult::kFailed);
        EXPECT_EQ(C().csvHistory.uploadHistoryIds, 0);
        EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM history"), Rows{"0"});
        if (c.line[0] != '\0') {
            EXPECT_TRUE(Logged(c.line));
        }
    }
}

TEST_F(CsvHistoryStorage, TheChannelMapHoldsTheProjectsChannelsOnly) {
    ASSERT_EQ(Run(TYPE_HISTORYCSV_CHANNELIDMAP), TxnResult::kDone);
    EXPECT_EQ(FindChannelIdMapping(kConn, u"z1"), 5u);
    EXPECT_EQ(FindChannelIdMapping(kConn, u"C1"), 9u);
    EXPECT_EQ(FindChannelIdMapping(kConn, u"X1"), 0u) << "a channel of another plan";
    // A project the database does not have: an empty map, not a failure.
    C().projectIds = "77";
    ASSERT_EQ(Run(TYPE_HISTORYCSV_CHANNELIDMAP), TxnResult::kDone);
    EXPECT_EQ(FindChannelIdMapping(kConn, u"Z1"), 0u);
    EXPECT_TRUE(Logged("工程ID(77)不存在"));
}

TEST_F(CsvHistoryStorage, TheHeadRowAndItsCalibrationDate) {
    ASSERT_NO_FATAL_FAILURE(Begin());
    const struct {
        const char* calibration;
        const char* stored;
    } cases[] = {{"2024/01/02", "2024-01-02"}, {"-1/-1/-1", "NULL"}, {"no date", "NULL"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(db.RunZol("DELETE FROM histdata_310_head"));
        C().csvHistory.csvHeaders[kHeaderCalibrationTime] = U16(c.calibration);
        ASSERT_EQ(Run(TYPE_HISTORYCSV_HEAD), TxnResult::kDone) << c.calibration;
        EXPECT_EQ(db.Zol("SELECT hist_id,version,mac_type,sn,DATE(calibration_time),company,sync,level_unit,"
                         "tp_compensation FROM histdata_310_head"),
                  Rows{Hist() + "\tV1.0.2.0\tKT3100\tKT3100000001\t" + c.stored + "\t华测\tNo\tdBμV\tOn"})
            << c.calibration;
    }
    // A head of eight empty values stores nothing and is no failure.
    ASSERT_TRUE(db.RunZol("DELETE FROM histdata_310_head"));
    C().csvHistory.csvHeaders.Clear();
    EXPECT_EQ(Run(TYPE_HISTORYCSV_HEAD), TxnResult::kDone);
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM histdata_310_head"), Rows{"0"});
}

struct SectionCase {
    int code;
    const char* select;  // columns of the table's rows under the history id, in id order
    const char* table;
    Rows rows;
};

TEST_F(CsvHistoryStorage, EachSectionRequestStoresItsRowsUnderTheHistoryId) {
    ASSERT_NO_FATAL_FAILURE(Begin());
    // The Result "Pass" is no level: no result and no unit. An empty audio level, QLTY column
    // the section lacks and a spectrum point without a level store nothing.
    const SectionCase cases[] = {
        {TYPE_HISTORYCSV_CHANNELSCAN,
         "chan_id,`level/power_status`,`level/power`,audio_level_status,IFNULL(audio_level,'N')",
         "histdata_310_chscan",
         {"5\t0\t70.5\t0\t60.1", "11\t0\t71.0\tNULL\tN"}},
        {TYPE_HISTORYCSV_CHANNELSCANRESULT,
         "item,IFNULL(result,'N'),IFNULL(unit,'N'),IFNULL(ch,'N'),qlty",
         "histdata_310_chscan_rst",
         {"Level\tN\tN\tN\t合格"}},
        {TYPE_HISTORYCSV_ANALOGCHANNELTEST,
         "chan_id,level_status,level,dp_status,dp,dg_status,dg,qlty",
         "histdata_310_chtest_a",
         {"6\t0\t65.0\t0\t2.5\t0\t3.1\t合格"}},
        {TYPE_HISTORYCSV_DIGITALCHANNELTEST,
         "chan_id,power_status,power,lock_status,mer_status,mer,qlty",
         "histdata_310_chtest_d",
         {"7\t0\t55.5\t锁定\t0\t38.2\tNULL"}},
        {TYPE_HISTORYCSV_TILT,
         "chan_id,`level/power_status`,`level/power`,IFNULL(qlty,'N')",
         "histdata_310_tilt",
         {"8\t0\t60.0\tN", "12\t0\t62.0\tN"}},
        {TYPE_HISTORYCSV_TILTRESULT, "ch,tilt,IFNULL(qlty,'N')", "histdata_310_tilt_rst", {"T2\t1.5\tN"}},
        {TYPE_HISTORYCSV_SPECPARAMDOT,
         "spec_param,ref_level,scale,dot_num,data1,IFNULL(data2,'N'),IFNULL(data3,'N')",
         "histdata_310_spec",
         {"40\t80\t10\t1\t10.5\tN\tN"}},
        {TYPE_HISTORYCSV_CONSTELLATION,
         "chan_id,IFNULL(point_x,'N'),IFNULL(point_y,'N')",
         "histdata_310_cons",
         {"9\t0.5\t-0.5"}},
        {TYPE_HISTORYCSV_CMINFORMATION,
         "chan_id,cm_state,IFNULL(type,'N'),cm_mac",
         "histdata_310_cm_info",
         {"10\tOnline\tN\t00:11:22:33:44:55"}},
        {TYPE_HISTORYCSV_CMDOWNSTREAM,
         "chan_id,freq,IFNULL(mode,'N'),level,mer",
         "histdata_310_cm_down",
         {"10\t474.00\tN\t55.5\t38"}},
        {TYPE_HISTORYCSV_CMUPSTREAM,
         "chan_id,channel_id,freq,IFNULL(level,'N'),bw",
         "histdata_310_cm_up",
         {"10\t2\t30.00\tN\t6.4"}},
        {TYPE_HISTORYCSV_CMCONFIGUREFILE,
         "chan_id,config_file",
         "histdata_310_cm_conf",
         {"10\t配置行<br />"}},
        {TYPE_HISTORYCSV_EQU,
         "chan_id,delay,IFNULL(distance,'N'),attenuation",
         "histdata_310_equ",
         {"10\t0.1\tN\t-30"}},
        {TYPE_HISTORYCSV_FRGD,
         "chan_id,freq,IFNULL(freq_resp,'N'),gp_dly",
         "histdata_310_frgd",
         {"10\t474.5\tN\t12"}},
    };
    for (const SectionCase& c : cases) {
        ASSERT_EQ(Run(c.code), TxnResult::kDone) << c.table;
        EXPECT_EQ(db.Zol(std::string("SELECT ") + c.select + " FROM " + c.table + " WHERE hist_id=" + Hist() +
                         " ORDER BY id"),
                  c.rows)
            << c.table;
        EXPECT_EQ(db.Zol(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE hist_id<>" + Hist()),
                  Rows{"0"})
            << c.table;
    }
}

TEST_F(CsvHistoryStorage, ASectionRequestRefusesAChannelTheProjectLacksAndStoresNoneOfItsRows) {
    ASSERT_TRUE(db.RunZol("DELETE FROM autotest_data WHERE value2='T2'"));
    ASSERT_NO_FATAL_FAILURE(Begin());
    EXPECT_EQ(Run(TYPE_HISTORYCSV_TILT), TxnResult::kFailed);
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM histdata_310_tilt"), Rows{"0"})
        << "T1 before it is not sent either";
}

TEST_F(CsvHistoryStorage, ARequestWhoseTableIsGoneFailsAndTheSpectrumOfAProjectWithoutItsItemIsNone) {
    ASSERT_NO_FATAL_FAILURE(Begin());
    ASSERT_TRUE(db.RunZol("RENAME TABLE histdata_310_cm_up TO histdata_310_cm_up_away"));
    EXPECT_EQ(Run(TYPE_HISTORYCSV_CMUPSTREAM), TxnResult::kFailed);
    ASSERT_TRUE(db.RunZol("RENAME TABLE histdata_310_cm_up_away TO histdata_310_cm_up"));
    ASSERT_TRUE(db.Reopen());
    ASSERT_TRUE(db.RunZol("DELETE FROM autotest_item_spec"));
    EXPECT_EQ(Run(TYPE_HISTORYCSV_SPECPARAMDOT), TxnResult::kDone);
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM histdata_310_spec"), Rows{"0"});
}

// The assignment is done (3 to 5) once every project of the work order has an upload of this
// user and device; a closed one stays as it is.
TEST_F(CsvHistoryStorage, TheStatusMovesOnlyFromInWorkToDoneOnceEveryProjectIsUploaded) {
    ASSERT_NO_FATAL_FAILURE(Begin());
    const std::string status = "SELECT user,status FROM wrk_user_status ORDER BY id";
    ASSERT_EQ(Run(TYPE_HISTORYCSV_STATUS), TxnResult::kDone);
    EXPECT_EQ(db.Zol(status), (Rows{"op1\t3", "op2\t3"})) << "project 22 has no upload yet";
    C().projectIds = "22";
    ASSERT_EQ(Run(TYPE_HISTORYCSV_TOTAL), TxnResult::kDone);
    ASSERT_EQ(Run(TYPE_HISTORYCSV_STATUS), TxnResult::kDone);
    EXPECT_EQ(db.Zol(status), (Rows{"op1\t5", "op2\t3"}));
    ASSERT_TRUE(db.RunZol("UPDATE wrk_user_status SET status=4 WHERE user='op1'"));
    ASSERT_EQ(Run(TYPE_HISTORYCSV_STATUS), TxnResult::kDone);
    EXPECT_EQ(db.Zol(status), (Rows{"op1\t4", "op2\t3"}));
    // A work order without projects is refused.
    C().workOrderIds = "12";
    EXPECT_EQ(Run(TYPE_HISTORYCSV_STATUS), TxnResult::kFailed);
    EXPECT_TRUE(Logged("工单ID(12)不存在"));
}

TEST_F(CsvHistoryStorage, TheRemovalTakesEveryRowOfThisUploadAndNoOther) {
    // An earlier upload of another test time stays.
    C().csvHistory.csvHeaders[kHeaderTime] = u"08:00:00";
    ASSERT_NO_FATAL_FAILURE(Begin());
    ASSERT_EQ(Run(TYPE_HISTORYCSV_HEAD), TxnResult::kDone);
    ASSERT_EQ(Run(TYPE_HISTORYCSV_CMDOWNSTREAM), TxnResult::kDone);
    const std::string kept = Hist();
    C().csvHistory.csvHeaders[kHeaderTime] = u"09:05:00";
    ASSERT_NO_FATAL_FAILURE(Begin());
    for (int code = TYPE_HISTORYCSV_HEAD; code <= TYPE_HISTORYCSV_FRGD; ++code)
        ASSERT_EQ(Run(code), TxnResult::kDone) << code;
    const std::string removed = Hist();
    ASSERT_EQ(Run(TYPE_HISTORYCSV_DELETE), TxnResult::kDone);
    EXPECT_EQ(C().csvHistory.uploadHistoryIds, 0);
    EXPECT_EQ(db.Zol("SELECT id FROM history"), Rows{kept});
    std::string rows;
    for (const char* table :
         {"histdata_310_head", "histdata_310_chscan", "histdata_310_chscan_rst", "histdata_310_chtest_a",
          "histdata_310_chtest_d", "histdata_310_tilt", "histdata_310_tilt_rst", "histdata_310_spec",
          "histdata_310_cons", "histdata_310_cm_info", "histdata_310_cm_down", "histdata_310_cm_up",
          "histdata_310_cm_conf", "histdata_310_equ", "histdata_310_frgd"})
        rows += db.Zol(std::string("SELECT COUNT(*) FROM ") + table + " WHERE hist_id=" + removed)[0];
    EXPECT_EQ(rows, std::string(15, '0'));
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM histdata_310_head WHERE hist_id=" + kept), Rows{"1"});
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM histdata_310_cm_down WHERE hist_id=" + kept), Rows{"1"});
    // Nothing stored yet: nothing to remove, and no other upload's rows go.
    EXPECT_EQ(Run(TYPE_HISTORYCSV_DELETE), TxnResult::kDone);
    EXPECT_EQ(db.Zol("SELECT id FROM history"), Rows{kept});
}

// The summary row is committed but its answer never comes (the connection breaks, or the server
// stops answering until the read limit gives up): the service never learns the id. The same
// upload sent again must be no duplicate and be stored whole, and the lost row must go once the
// database answers, leaving every other upload of the device.
TEST_F(CsvHistoryStorage, ASummaryRowStoredWithoutItsAnswerIsNoDuplicateAndGoesWhenTheDatabaseAnswers) {
    using Loss = testing_support::AnswerLosingProxy::Loss;
    const struct {
        const char* name;
        Loss loss;
        unsigned readTimeout;
    } cases[] = {{"the connection breaks", Loss::kClose, 0}, {"the read limit runs out", Loss::kWithhold, 1}};
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    ASSERT_NE(server, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(TearDown());
        ASSERT_NO_FATAL_FAILURE(SetUp());
        const testing_support::KeptRemovalsForgotten forgotten;
        testing_support::AnswerLosingProxy proxy(server->host, server->port);
        ASSERT_TRUE(proxy.ok());
        const testing_support::ConnectionsReopened reopened(db);
        // An earlier upload of the device (another test time), stored whole.
        C().csvHistory.csvHeaders[kHeaderTime] = u"08:00:00";
        ASSERT_NO_FATAL_FAILURE(Begin());
        ASSERT_EQ(Run(TYPE_HISTORYCSV_HEAD), TxnResult::kDone);
        const std::string earlier = Hist();
        C().csvHistory.csvHeaders[kHeaderTime] = u"09:05:00";

        ASSERT_TRUE(db.ReopenThrough(proxy.port(), c.readTimeout));
        ASSERT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kDone);
        ASSERT_EQ(C().sessions.historyDuplicate, 0);
        proxy.Arm("insert into history(", c.loss);
        EXPECT_EQ(Run(TYPE_HISTORYCSV_TOTAL), TxnResult::kFailed);
        ASSERT_EQ(proxy.lost(), 1);
        EXPECT_EQ(C().csvHistory.uploadHistoryIds, 0);
        ASSERT_EQ(db.Zol("SELECT COUNT(*) FROM history WHERE test_datetime='2024-03-05 09:05:00'"), Rows{"1"})
            << "the row is stored, only its answer is lost";
        EXPECT_EQ(KeptUploadRemovalCount(), 1u);
        // The failed statement's reconnect selected the service's own database name.
        ASSERT_TRUE(db.Reopen());

        // The device sends the same upload again.
        ASSERT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kDone);
        EXPECT_EQ(C().sessions.historyDuplicate, 0) << "the lost row is no stored upload";
        ASSERT_NO_FATAL_FAILURE(Begin());
        ASSERT_EQ(Run(TYPE_HISTORYCSV_HEAD), TxnResult::kDone);
        ASSERT_EQ(Run(TYPE_HISTORYCSV_CMDOWNSTREAM), TxnResult::kDone);
        ASSERT_EQ(Run(TYPE_HISTORYCSV_STATUS), TxnResult::kDone);
        const std::string resent = Hist();
        ASSERT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kDone);
        EXPECT_EQ(C().sessions.historyDuplicate, 1) << "the resend, stored whole, is a stored upload";

        // The database answers: only the lost row goes.
        EXPECT_TRUE(RunKeptUploadRemovals());
        EXPECT_EQ(KeptUploadRemovalCount(), 0u);
        EXPECT_EQ(db.Zol("SELECT id FROM history ORDER BY id"), (Rows{earlier, resent}));
        EXPECT_EQ(db.Zol("SELECT hist_id FROM histdata_310_head ORDER BY hist_id"), (Rows{earlier, resent}));
        EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM histdata_310_cm_down WHERE hist_id=" + resent), Rows{"1"});
        ASSERT_EQ(Run(TYPE_HISTORYCSV_DUPLICATE), TxnResult::kDone);
        EXPECT_EQ(C().sessions.historyDuplicate, 1);
    }
}

// An insert the server refuses stored nothing: no removal is kept and the duplicate check stays
// the one-row check.
TEST_F(CsvHistoryStorage, ASummaryInsertTheServerRefusesKeepsNoRemoval) {
    const testing_support::KeptRemovalsForgotten forgotten;
    ASSERT_TRUE(
        db.RunZol("CREATE TRIGGER refuse_history BEFORE INSERT ON history FOR EACH ROW "
                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'"));
    struct TriggerDropped {
        const UploadDb& db;
        ~TriggerDropped() { db.RunZol("DROP TRIGGER IF EXISTS refuse_history"); }
    } dropped{db};
    EXPECT_EQ(Run(TYPE_HISTORYCSV_TOTAL), TxnResult::kFailed);
    EXPECT_EQ(C().csvHistory.uploadHistoryIds, 0);
    EXPECT_EQ(KeptUploadRemovalCount(), 0u);
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM history"), Rows{"0"});
}

}  // namespace
